# SPDX-License-Identifier: ISC
# The command line: the recorded runs' arguments after --, and the usage
# errors, which end with status 2 and the usage.
use strict;
use warnings;

use FindBin ();
use lib "$FindBin::Bin/lib";
use KRVBundleTest;

use Cwd qw(getcwd);
use Test::More;

use KRV::Bundle::Common qw(configure);
use KRV::Bundle::Options qw(parseOptions);

configure(version => 'T', payload => {});

subtest 'SCRIPT, DIR and the runs' => sub {
    my @cases = (
        [[qw(s d)], [[]]],
        [[qw(s d --run)], [[]]],
        [[qw(--run s d -- -x --run -- y z)], [['-x'], [qw(y z)]]],
        [[qw(s --run d -- --run --run -- -- --)], [['--run'], ['--', '--']]],
    );
    for my $case (@cases) {
        my ($words, $runs) = @$case;
        my $options = parseOptions(@$words);
        is_deeply([@{$options}{qw(script dir)}, $options->{runs}], ['s', 'd', $runs], "@$words");
    }
    my $options = parseOptions(qw(-vn -I inc -I /abs --module A::B --data x s d));
    is_deeply([@{$options}{qw(verbose dryRun)}, $options->{include}, $options->{module}, $options->{data}],
        [1, 1, [getcwd() . '/inc', '/abs'], ['A::B'], ['x']]);
};

subtest 'usage errors' => sub {
    my %cases = (
        's d -- x'            => "arguments after -- are the recorded run's: they need --run",
        's'                   => 'SCRIPT and DIR are needed',
        's d e'               => "unexpected argument 'e'",
        '--module ../A.pm s d' => '--module ../A.pm: not a module name',
        '--module A;B s d'    => '--module A;B: not a module name',
    );
    for my $line (sort keys %cases) {
        my ($status, $err) = failureOf(sub { parseOptions(split / /, $line) });
        is($status, 2, $line);
        like($err, qr/\Akrv-bundle: \Q$cases{$line}\E\nusage: krv-bundle /, $line);
    }
};

done_testing;
