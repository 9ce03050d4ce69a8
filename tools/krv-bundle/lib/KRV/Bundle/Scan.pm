# SPDX-License-Identifier: ISC
# What reading the program finds without running it: Module::ScanDeps's
# static scan, and the files perl or the loader reads from a module's auto/
# folder.
package KRV::Bundle::Scan;

use strict;
use warnings;

use Config;
use Exporter qw(import);

our @EXPORT_OK = qw(staticScan autoCode autoFiles);

# Module::ScanDeps over files, with the -I folders searched first as perl
# would; misses are kept with the file that named them.
sub staticScan {
    my ($options, $files, $misses) = @_;
    require Module::ScanDeps;
    local @INC = (@{ $options->{include} }, grep { !ref } @INC);
    # Its heuristics warn about what they cannot follow; the plan says what counts.
    local $SIG{__WARN__} = sub { };
    my $addDeps = \&Module::ScanDeps::add_deps;
    no warnings 'redefine';
    local *Module::ScanDeps::add_deps = sub {
        my %arguments = @_;
        if (ref $arguments{modules} eq 'ARRAY') {
            for my $module (@{ $arguments{modules} }) {
                # The scan's guesses include words of prose and layer names:
                # only what reads as a module that a file named is kept.
                next if !defined $module || !defined $arguments{used_by};
                next if $module !~ m{\A[A-Z]\w*(?:/\w+)*\.pm\z} || $module =~ m{\A[A-Z0-9_]+\.pm\z};
                next if Module::ScanDeps::_find_in_inc($module);
                push @{ $misses->{$module} }, $arguments{used_by} // $options->{script};
            }
        }
        return $addDeps->(@_);
    };
    return Module::ScanDeps::scan_deps(files => $files, recurse => 1);
}

# What perl or the loader reads from an auto/ folder: XS objects and other
# shared objects, .bs, .al and .ix files; and a module's share folder, which
# File::ShareDir reads. Headers and .packlist stay behind.
sub autoCode {
    my ($key) = @_;
    return 1 if $key !~ m{\Aauto/} || $key =~ m{\Aauto/share/};
    return $key =~ m{\.(?:al|ix|bs)\z} || $key =~ m{\.\Q$Config{dlext}\E(?:\.\d+)*\z};
}

# Every file below auto/ of a module key (its XS object, .bs, .al and .ix
# files, shared objects beside them), as found on @INC.
sub autoFiles {
    my ($key, @folders) = @_;
    (my $stem = $key) =~ s/\.p[mh]\z// or return;
    my %found;
    for my $folder (@folders) {
        my $auto = "$folder/auto/$stem";
        next if !-d $auto;
        opendir(my $listing, $auto) or next;
        for my $name (sort readdir $listing) {
            next if !autoCode("auto/$stem/$name") || !-f "$auto/$name";
            $found{"auto/$stem/$name"} //= "$auto/$name";
        }
    }
    return %found;
}

1;
