# SPDX-License-Identifier: ISC
# krv-bundle's command line: its options, SCRIPT and DIR, and the arguments
# of each recorded run.
package KRV::Bundle::Options;

use strict;
use warnings;

use Exporter qw(import);
use Getopt::Long qw(GetOptionsFromArray);

use KRV::Bundle::Common qw(removeTemporary version);
use KRV::Bundle::Files qw(absolute);

our @EXPORT_OK = qw(parseOptions usageError);

my $USAGE = <<'END';
usage: krv-bundle [-v] [-n] [--force] [--with-core] [-I DIR]... [--module NAME]...
                  [--data PATH]... SCRIPT DIR [--run [-- ARGS... [--run -- ARGS...]...]]
       krv-bundle --help | --version
END

sub usageError {
    my ($message) = @_;
    removeTemporary();
    print STDERR "krv-bundle: $message\n" if defined $message;
    print STDERR $USAGE;
    exit 2;
}

# After --, each "--run --" begins the arguments of one more run; the words
# before -- are left in words.
sub splitRuns {
    my ($words) = @_;
    my @runs = ([]);
    my $separator = (grep { $words->[$_] eq '--' } 0 .. $#$words)[0];
    return (\@runs, 0) if !defined $separator;
    my @rest = @{$words}[$separator + 1 .. $#$words];
    splice @$words, $separator;
    while (@rest) {
        my $word = shift @rest;
        if ($word eq '--run' && @rest && $rest[0] eq '--') { shift @rest; push @runs, []; next }
        push @{ $runs[-1] }, $word;
    }
    return (\@runs, 1);
}

# The options as a hash: the lists include, module and data, the switches,
# script, dir and runs (one list of arguments for each recorded run).
sub parseOptions {
    my @words = @_;
    my ($runs, $separated) = splitRuns(\@words);
    my %options = (include => [], module => [], data => []);
    Getopt::Long::Configure(qw(bundling no_ignore_case no_auto_abbrev permute));
    GetOptionsFromArray(
        \@words,
        'I=s'       => $options{include},
        'module=s'  => $options{module},
        'data=s'    => $options{data},
        'run'       => \$options{run},
        'with-core' => \$options{withCore},
        'force'     => \$options{force},
        'n|dry-run' => \$options{dryRun},
        'v|verbose' => \$options{verbose},
        'help'      => \$options{help},
        'version'   => \$options{version},
    ) or usageError();
    if ($options{help}) { print $USAGE; exit 0 }
    if ($options{version}) { print 'krv-bundle ' . version() . "\n"; exit 0 }
    usageError('arguments after -- are the recorded run\'s: they need --run')
        if $separated && !$options{run};
    usageError('SCRIPT and DIR are needed') if @words < 2;
    usageError("unexpected argument '$words[2]'") if @words > 2;
    for my $name (@{ $options{module} }) {
        usageError("--module $name: not a module name")
            if $name !~ /\A(?:\w+(?:::\w+)*|[\w\/.-]+\.p[lmh])\z/ || $name =~ m{(?:\A|/)\.\.?(?:/|\z)};
    }
    @options{qw(script dir)} = @words;
    $options{runs} = $runs;
    $options{include} = [map { absolute($_) } @{ $options{include} }];
    return \%options;
}

1;
