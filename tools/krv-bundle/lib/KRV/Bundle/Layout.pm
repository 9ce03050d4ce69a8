# SPDX-License-Identifier: ISC
# Laying the installation out: DIR as it is found (new, empty, or one
# krv-bundle wrote before), the bundle's own files, written into a folder
# made beside DIR, signed by krv-sign and put in DIR's place at once.
package KRV::Bundle::Layout;

use strict;
use warnings;

use Config;
use Cwd qw(realpath);
use Exporter qw(import);
use File::Basename qw(basename dirname);
use File::Path qw(remove_tree);
use File::Temp qw(tempdir);

use KRV::Bundle::Common qw(fail failWith payloadPath launchTokenModule setTemporary keepTemporary
    slurp runCaptured describeStatus);
use KRV::Bundle::Files qw(absolute makeFolders writeFile copyFile);

our @EXPORT_OK = qw(ownFiles examineDir checkOwnFiles installedPath install);

# The file that names what the bundler wrote into DIR, so that --force
# replaces exactly that and nothing of anyone else's.
my $MANIFEST = 'krv-bundle.manifest';

# Every file krv-bundle writes into DIR, in the order the plan lists them:
# kind, target (its path in DIR), source and mode for what is copied ('source'
# when the source's execute bits choose), and the label it is listed with.
sub ownFiles {
    my ($options, $plan) = @_;
    my @files = (
        { kind => 'program', target => $plan->{place}, source => $options->{script}, mode => 'source',
          label => 'program' },
        { kind => 'entry', target => 'bin/KRV.pm', label => 'entry' },
        { kind => 'payload', target => 'krv-launcher', source => payloadPath('launcher'), mode => 0755,
          label => 'launcher' },
        { kind => 'payload', target => 'lib64/libkrv.so', source => payloadPath('runtime'), mode => 0755,
          label => 'runtime' },
        { kind => 'payload', target => 'lib64/perl/KRV/LaunchToken.pm', source => launchTokenModule(),
          mode => 0644, label => 'entry' },
    );
    for my $key (sort keys %{ $plan->{files} }) {
        my $file = $plan->{files}{$key};
        push @files, { kind => 'module', target => "lib64/perl/$key", source => $file->{source},
            mode => $file->{class} eq 'xs' ? 0755 : 0644, label => $file->{reason} };
    }
    my $laid = $plan->{laid} // {};
    push @files, map { { kind => 'data', target => $_, source => $laid->{$_}, mode => 'source', label => 'data' } }
        sort keys %$laid;
    push @files, { kind => 'signature', target => 'krv.sig' }, { kind => 'manifest', target => $MANIFEST };
    return @files;
}

# DIR as found: new, empty, or (with --force) one krv-bundle wrote before,
# with what it holds that krv-bundle did not write there.
sub examineDir {
    my ($options) = @_;
    my $dir = absolute($options->{dir});
    $dir =~ s{/+\z}{} if $dir ne '/';
    my $parent = dirname($dir);
    failWith(2, "$options->{dir}: the folder it would go in, $parent, does not exist") if !-d $parent;
    my %target = (dir => $dir, parent => $parent, replacing => 0, foreign => []);
    return \%target if !-e $dir && !-l $dir;
    failWith(2, "$options->{dir}: not a folder") if !-d $dir || -l $dir;
    opendir(my $listing, $dir) or failWith(2, "$options->{dir}: $!");
    return \%target if !grep { $_ ne '.' && $_ ne '..' } readdir $listing;
    failWith(2, "$options->{dir}: exists and is not empty (--force replaces what krv-bundle wrote there)")
        if !$options->{force};
    $target{replacing} = 1;
    $target{foreign} = [foreignFiles($dir, readManifest($dir) // {})];
    return \%target;
}

# What DIR holds that the bundler did not write there, by relative path.
sub foreignFiles {
    my ($dir, $manifest) = @_;
    my @found;
    my $walk;
    $walk = sub {
        my ($relative) = @_;
        my $path = length $relative ? "$dir/$relative" : $dir;
        opendir(my $listing, $path) or fail("cannot read $path: $!");
        for my $name (sort grep { $_ ne '.' && $_ ne '..' } readdir $listing) {
            my $child = length $relative ? "$relative/$name" : $name;
            if (-d "$dir/$child" && !-l "$dir/$child") { $walk->($child) }
            elsif (!$manifest->{$child}) { push @found, $child }
        }
    };
    $walk->('');
    return @found;
}

sub readManifest {
    my ($dir) = @_;
    my $text = slurp("$dir/$MANIFEST") // return;
    my %written = map { pack('H*', $_) => 1 } grep { /\A[0-9a-f]+\z/ } split /\n/, $text;
    return \%written;
}

# No --data file takes the place of one of the bundle's own, and nothing
# DIR keeps of anyone else's stands where the bundle writes a file or a folder.
sub checkOwnFiles {
    my ($options, $plan, $target) = @_;
    my @own = ownFiles($options, $plan);
    my %bundled = map { $_->{target} => 1 } grep { $_->{kind} ne 'data' } @own;
    for my $file (grep { $_->{kind} eq 'data' } @own) {
        fail("--data: $file->{target} is a file of the bundle's own") if $bundled{ $file->{target} };
    }
    my %ours = map { $_->{target} => 1 } @own;
    my %oursFolders;
    for my $relative (keys %ours) { $oursFolders{$relative} = 1 while ($relative = dirname($relative)) ne '.' }
    my $dir = $target->{dir};
    for my $relative (@{ $target->{foreign} }) {
        fail("$dir/$relative: not written by krv-bundle, and the bundle would replace it") if $ours{$relative};
        # Kept as it is, such a link would carry the bundle's own files wherever it points.
        fail("$dir/$relative: " . (-l "$dir/$relative" ? 'a link to ' . readlink("$dir/$relative") : 'not a folder')
            . ', where the bundle must make a folder of its own') if $oursFolders{$relative};
    }
}

# A file's path once DIR is in place, as the launcher will name it: by its
# real path.
sub installedPath {
    my ($target, $relative) = @_;
    my ($dir, $parent) = @{$target}{qw(dir parent)};
    return (realpath($parent) // $parent) . '/' . basename($dir) . "/$relative";
}

# Lays the bundle out in a folder beside DIR, with DIR's mode when it
# replaces DIR, signs it, and puts it in DIR's place; returns krv-sign's
# line and whether krv-sign has release keys built in.
sub install {
    my ($options, $plan, $entryText, $target) = @_;
    my ($dir, $parent, $replacing) = @{$target}{qw(dir parent replacing)};
    my $made = eval { tempdir('.' . basename($dir) . '.krv-bundle-XXXXXX', DIR => $parent) }
        // failWith(2, "$options->{dir}: cannot make a folder beside it in $parent: $!");
    setTemporary($made);
    my $mode = $replacing ? (stat $dir)[2] & 07777 : 0755 & ~umask;
    chmod($mode, $made) or fail("cannot set the mode of $made: $!");
    layOut($options, $plan, $entryText, $made, $target);
    my @signed = signBundle($made);
    putInPlace($made, $dir, $replacing);
    keepTemporary();
    return @signed;
}

# What DIR keeps of anyone else's first, linked where it can be; then the
# bundle's own files, and the manifest that names them.
sub layOut {
    my ($options, $plan, $entryText, $made, $target) = @_;
    for my $relative (@{ $target->{foreign} }) {
        my $source = "$target->{dir}/$relative";
        makeFolders(dirname("$made/$relative"));
        if (-l $source) {
            symlink(readlink($source), "$made/$relative") or fail("cannot copy $source: $!");
        } elsif (!link($source, "$made/$relative")) {
            copyFile($source, "$made/$relative", (stat $source)[2] & 07777);
        }
    }
    my @own = ownFiles($options, $plan);
    my %byKind;
    push @{ $byKind{ $_->{kind} } }, $_ for @own;
    for my $file (map { @{ $byKind{$_} // [] } } qw(payload program data entry module)) {
        if ($file->{kind} eq 'entry') {
            writeFile("$made/$file->{target}", $entryText, 0644);
            next;
        }
        my $mode = $file->{mode} eq 'source' ? ((stat $file->{source})[2] & 0111 ? 0755 : 0644) : $file->{mode};
        copyFile($file->{source}, "$made/$file->{target}", $mode);
    }
    writeFile("$made/$MANIFEST", join('', map { unpack('H*', $_) . "\n" } sort map { $_->{target} } @own), 0644);
}

sub signBundle {
    my ($made) = @_;
    my ($status, $out, $err) = runCaptured(tempdir(CLEANUP => 1), {}, payloadPath('sign'), $made);
    fail("krv-sign failed (" . describeStatus($status) . "):\n$err$out") if $status != 0;
    chomp $out;
    return ($out, releaseKeysBuiltIn($made));
}

# Whether this krv-sign, and so the launcher built with it, has release keys
# built in: its check then reports on a release signature, which a new
# krv.sig never has, where without keys it says nothing of one.
sub releaseKeysBuiltIn {
    my ($made) = @_;
    my ($status, $out) = runCaptured(tempdir(CLEANUP => 1), {}, payloadPath('sign'), '--check', $made);
    return $out =~ /^\S+: release signature (?!not checked \(no release key configured\))/m ? 1 : 0;
}

# Moves the finished bundle into place: by a rename when DIR is new or empty,
# else by exchanging the two folders at once and removing the old one.
sub putInPlace {
    my ($made, $dir, $replacing) = @_;
    if (!$replacing) {
        rename($made, $dir) or fail("cannot rename $made to $dir: $!");
        return;
    }
    my %renameat2 = (x86_64 => 316, aarch64 => 276);
    my ($machine) = $Config{archname} =~ /\A([^-]+)/;
    my $number = $renameat2{$machine // ''};
    # AT_FDCWD and RENAME_EXCHANGE.
    if (defined $number && syscall($number, -100, $made, -100, $dir, 2) == 0) {
        remove_tree($made, { safe => 1 });
        return;
    }
    my $old = "$made.old";
    rename($dir, $old) or fail("cannot rename $dir to $old: $!");
    if (!rename($made, $dir)) {
        my $error = $!;
        rename($old, $dir);
        fail("cannot rename $made to $dir: $error");
    }
    remove_tree($old, { safe => 1 });
}

1;
