# SPDX-License-Identifier: ISC
# What krv-bundle prints once the bundle is made (or, with -n, planned):
# the files with their reasons (with -v or -n), the counts, what was left to
# the system, the recorded runs' ends, the program's options that meet the
# launcher's, krv-sign's line and the release signing step.
package KRV::Bundle::Report;

use strict;
use warnings;

use Exporter qw(import);
use File::Basename qw(basename);
use List::Util qw(sum0);

use KRV::Bundle::Common qw(payloadPath);
use KRV::Bundle::Files qw(moduleName);
use KRV::Bundle::Layout qw(ownFiles);

our @EXPORT_OK = qw(optionClashes neededLibraries listing summary);

# The launcher's own options (its option table): it acts on them wherever
# they stand among the arguments and hands them on to the program as well,
# and an argument that contains --gui keeps standard error open.
my @LAUNCHER_OPTIONS = qw(-dd -d -ds --clean --unpriv -rs --nodep --startUpUserName=);

# The program's options that meet the launcher's, from its POD's =item lines
# and from the Getopt::Long option descriptions of its GetOptions calls: each
# launcher option with what of the program it meets.
sub optionClashes {
    my ($bytes) = @_;
    my (%pod, %getopt);
    while ($bytes =~ /^=item\s+([^\n]*)/mg) {
        (my $item = $1) =~ s/[A-Z]<+\s*([^<>]*?)\s*>+/$1/g;
        $pod{$1} = 1 while $item =~ /(?:\A|[\s,|\[])(--?[A-Za-z][\w-]*=?)/g;
    }
    while ($bytes =~ /\bGetOptions\w*\s*\((.*?)\)\s*(?:;|or\b|\|\|)/sg) {
        my $call = $1;
        while ($call =~ /(['"])([A-Za-z?][\w?-]*(?:\|[\w?-]+)*)(?:[=:][sifo][@%]?|!|\+)?\1\s*(?:=>|,)/g) {
            $getopt{ lc $_ } = 1 for split /\|/, $2;
        }
    }
    my %clashes;
    for my $launcher (@LAUNCHER_OPTIONS) {
        (my $bare = lc $launcher) =~ s/\A-+|=\z//g;
        my @meets = map { "$_ in its POD" } grep { $_ eq $launcher || $_ eq "--$bare" } sort keys %pod;
        for my $name (sort keys %getopt) {
            my $spelled = (length $name == 1 ? '-' : '--') . $name;
            if ($name eq $bare) { push @meets, "$spelled in its GetOptions" }
            elsif (index($name, $bare) == 0) { push @meets, "$spelled in its GetOptions, which Getopt::Long abbreviates to $launcher" }
        }
        $clashes{$launcher} = \@meets if @meets;
    }
    my @gui = ((grep { /--gui/ } sort keys %pod), map { "--$_" } grep { /\Agui/ } sort keys %getopt);
    $clashes{'--gui'} = \@gui if @gui;
    return \%clashes;
}

# The shared libraries an XS object needs from the system, from its dynamic
# section as readelf shows it.
sub neededLibraries {
    my ($object) = @_;
    return if !grep { -x "$_/readelf" } split /:/, $ENV{PATH} // '';
    open(my $readelf, '-|', 'readelf', '-d', '-W', $object) or return;
    my @needed;
    while (<$readelf>) { push @needed, $1 if /\(NEEDED\)\s+Shared library: \[([^\]]+)\]/ }
    close $readelf;
    return @needed;
}

sub sizeOf { my $size = -s $_[0]; defined $size ? $size : 0 }

# Each file the installation gets with its reason, then (with -v) what was
# left to the system and what the scan named but nothing had.
sub listing {
    my ($options, $plan, $needed, $verbose) = @_;
    my @lines;
    for my $file (grep { $_->{label} } ownFiles($options, $plan)) {
        push @lines, defined $file->{source} ? sprintf('  %-8s %s <- %s', @{$file}{qw(label target source)})
            : sprintf('  %-8s %s (generated)', @{$file}{qw(label target)});
    }
    return @lines if !$verbose;
    push @lines, sprintf('  %-8s %s (perl\'s core)', 'system', $_) for sort keys %{ $plan->{system} };
    push @lines, sprintf('  %-8s %s (needed by %s)', 'system', $_, join(', ', @{ $needed->{$_} }))
        for sort keys %$needed;
    push @lines, sprintf('  %-8s %s (by %s; no file of its own, left out)', 'defined', $_, $plan->{defined}{$_})
        for sort keys %{ $plan->{defined} };
    for my $key (sort keys %{ $plan->{misses} }) {
        my %by = map { $_ => 1 } @{ $plan->{misses}{$key} };
        push @lines, sprintf('  %-8s %s (named by %s; left out)', 'absent', moduleName($key), join(', ', sort keys %by));
    }
    return @lines;
}

sub plural { my ($n, $word) = @_; return "$n $word" . ($n == 1 ? '' : 's') }

# The counts and sizes of what was copied by class, with each XS object's
# system libraries.
sub copiedFiles {
    my ($plan) = @_;
    my (%count, %bytes, %needed);
    for my $key (sort keys %{ $plan->{files} }) {
        my $file = $plan->{files}{$key};
        $count{ $file->{class} }++;
        $bytes{ $file->{class} } += sizeOf($file->{source});
        next if $file->{class} ne 'xs';
        push @{ $needed{$_} }, $key for neededLibraries($file->{source});
    }
    return (\%count, \%bytes, \%needed);
}

sub countLines {
    my ($options, $plan, $count, $bytes, $needed) = @_;
    my @lines = sprintf('krv-bundle: copied %s (%d bytes), %s (%d bytes), %s (%d bytes); %d only from the recorded run',
        plural($count->{module} // 0, 'module'), $bytes->{module} // 0,
        plural($count->{xs} // 0, 'XS object'), $bytes->{xs} // 0,
        plural($count->{data} // 0, 'data file'), $bytes->{data} // 0,
        scalar keys %{ $plan->{onlyRun} });
    my @laid = keys %{ $plan->{laid} // {} };
    push @lines, sprintf('krv-bundle: laid %s (%d bytes) where the program looks beside itself (--data)',
        plural(scalar @laid, 'file'), sum0(map { sizeOf($plan->{laid}{$_}) } @laid)) if @{ $options->{data} };
    push @lines, sprintf('krv-bundle: left to the system: %s of perl\'s core; shared libraries: %s',
        plural(scalar keys %{ $plan->{system} }, 'module'),
        keys %$needed ? join(', ', sort keys %$needed) : 'none');
    my $absent = keys %{ $plan->{misses} };
    push @lines, sprintf('krv-bundle: %s the scan named %s found nowhere and left out%s',
        plural($absent, 'module'), $absent == 1 ? 'was' : 'were',
        $options->{verbose} ? '' : ' (-v lists them)') if $absent;
    return @lines;
}

sub clashLines {
    my ($clashes) = @_;
    return map {
        'krv-bundle: note: the launcher '
        . ($_ eq '--gui' ? 'keeps standard error open for an argument that holds --gui'
            : "takes $_ itself wherever it stands among the arguments")
        . ', and hands it on: the program has ' . join('; ', @{ $clashes->{$_} })
        . ' (README, "Bundling a program", says what to do)'
    } sort keys %$clashes;
}

# Prints the summary; signLine is krv-sign's line (undef with -n), and
# releaseKeys whether the launcher starts DIR only once krv.sig is signed.
sub summary {
    my ($options, $plan, $signLine, $releaseKeys) = @_;
    my ($count, $bytes, $needed) = copiedFiles($plan);
    my @lines;
    push @lines, "krv-bundle: plan for $options->{dir}; nothing written (-n)" if $options->{dryRun};
    push @lines, listing($options, $plan, $needed, $options->{verbose})
        if $options->{verbose} || $options->{dryRun};
    push @lines, countLines($options, $plan, $count, $bytes, $needed);
    push @lines, @{ $plan->{runEnds} } if $plan->{runEnds};
    push @lines, clashLines($plan->{optionClashes} // {});
    push @lines, $signLine if defined $signLine;
    # The launcher starts such a bundle only once krv.sig is signed: the step
    # as README gives it, then the check that shows it took.
    push @lines, 'krv-bundle: this launcher has release keys built in and starts ' . $options->{dir}
        . ' only once its krv.sig is signed with minisign, with a release key:',
        "    minisign -S -s release.key -m $options->{dir}/krv.sig",
        '    ' . basename(payloadPath('sign')) . " --check $options->{dir}" if $releaseKeys;
    print map { "$_\n" } @lines;
}

1;
