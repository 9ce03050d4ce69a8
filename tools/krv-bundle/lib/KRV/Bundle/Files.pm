# SPDX-License-Identifier: ISC
# Paths and files as krv-bundle handles them: Unix paths, absolute when they
# begin with a slash, else taken from the current folder without resolving
# links; @INC keys and module names; and the bundle's own folders and files,
# made by krv-bundle itself and never through a link.
package KRV::Bundle::Files;

use strict;
use warnings;

use Config;
use Cwd qw(getcwd realpath);
use Exporter qw(import);
use Fcntl qw(O_WRONLY O_CREAT O_EXCL O_NOFOLLOW);
use File::Basename qw(dirname);

use KRV::Bundle::Common qw(fail slurp);

our @EXPORT_OK = qw(isAbsolute absolute relativeTo safeRelative within keyIn coreFolders
    moduleKey moduleName filesBelow makeFolders writeFile copyFile);

sub isAbsolute { return $_[0] =~ m{^/} }

sub absolute {
    my ($path) = @_;
    return isAbsolute($path) ? $path : getcwd() . "/$path";
}

# The path from one absolute, link-free folder to another path, with ..
# where it climbs.
sub relativeTo {
    my ($from, $to) = @_;
    my @from = grep { length } split m{/}, $from;
    my @to = grep { length } split m{/}, $to;
    while (@from && @to && $from[0] eq $to[0]) { shift @from; shift @to }
    return join '/', ('..') x @from, @to;
}

# A relative name that stays below the folder it is put in.
sub safeRelative {
    my ($name) = @_;
    return 0 if !defined $name || $name eq '' || $name =~ m{\A/} || $name =~ /[\x00-\x1f\x7f]/;
    return !grep { $_ eq '' || $_ eq '.' || $_ eq '..' } split m{/}, $name, -1;
}

sub within {
    my ($path, @folders) = @_;
    my $real = realpath($path) // $path;
    for my $folder (@folders) {
        return 1 if index($real, "$folder/") == 0 || index($path, "$folder/") == 0;
    }
    return 0;
}

# The @INC key of a file that lies in one of folders, or undef.
sub keyIn {
    my ($path, @folders) = @_;
    my $real = realpath($path) // return;
    for my $folder (@folders) {
        my $base = realpath($folder) // next;
        next if index($real, "$base/") != 0;
        my $key = substr($real, length($base) + 1);
        return $key if safeRelative($key);
    }
    return;
}

# Perl's core folders: the ones its own modules are installed in. Debian keeps
# the core of its perl-base package in a folder of its own.
sub coreFolders {
    my @folders = grep { defined && length } @Config{qw(privlibexp archlibexp)};
    push @folders, grep { !ref && m{/perl-base\z} } @INC;
    my %seen;
    return grep { !$seen{$_}++ } map { realpath($_) // $_ } @folders;
}

sub moduleKey {
    my ($name) = @_;
    return $name if $name =~ /\.p[lmh]\z/;
    (my $key = "$name.pm") =~ s{::}{/}g;
    return $key;
}

sub moduleName {
    my ($key) = @_;
    return $key if $key !~ /\.pm\z/;
    (my $name = $key) =~ s/\.pm\z//;
    $name =~ s{/}{::}g;
    return $name;
}

# Every regular file below a folder, by key (the folder's key and the path
# below it); folders that are links are not entered.
sub filesBelow {
    my ($folder, $key) = @_;
    my %found;
    opendir(my $listing, $folder) or return;
    for my $name (sort grep { $_ ne '.' && $_ ne '..' } readdir $listing) {
        my ($path, $below) = ("$folder/$name", "$key/$name");
        if (-d $path) { %found = (%found, filesBelow($path, $below)) if !-l $path }
        elsif (-f $path) { $found{$below} = $path }
    }
    return %found;
}

# A link where the bundle makes a folder or a file would have root write
# wherever it points.
sub makeFolders {
    my ($path) = @_;
    if (lstat $path) {
        return if -d _;
        fail("$path: " . (-l _ ? 'a link' : 'not a folder') . ', where the bundle must make a folder');
    }
    makeFolders(dirname($path));
    mkdir($path, 0755) or fail("cannot make $path: $!");
}

sub writeFile {
    my ($target, $bytes, $mode) = @_;
    makeFolders(dirname($target));
    sysopen(my $out, $target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600)
        or fail("cannot write $target: $!");
    binmode $out;
    print {$out} $bytes or fail("cannot write $target: $!");
    chmod($mode, $out) or fail("cannot set the mode of $target: $!");
    close($out) or fail("cannot write $target: $!");
}

sub copyFile {
    my ($source, $target, $mode) = @_;
    my $bytes = slurp($source) // fail("cannot read $source: $!");
    writeFile($target, $bytes, $mode);
    return length $bytes;
}

1;
