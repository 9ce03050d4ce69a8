# SPDX-License-Identifier: ISC
# The bundle's own files, listed once: what the lay-out writes and the
# manifest names, and what a --data file or a file DIR keeps may not stand on.
use strict;
use warnings;

use FindBin ();
use lib "$FindBin::Bin/lib";
use KRVBundleTest;

use Cwd qw(realpath);
use File::Temp qw(tempdir);
use Test::More;

use KRV::Bundle::Common qw(configure);
use KRV::Bundle::Layout qw(ownFiles examineDir checkOwnFiles);

configure(version => 'T', payload => { launcher => '/p/krv-launcher', runtime => '/p/libkrv.so', modules => '/p/perl' });
my $root = realpath(tempdir(CLEANUP => 1));
my $options = { script => '/src/prog.pl', dir => "$root/dir", force => 1 };
my $plan = {
    place => 'bin/prog.pl',
    files => { 'A.pm' => { source => '/m/A.pm', reason => 'scan', class => 'module' },
               'auto/A/A.so' => { source => '/m/auto/A/A.so', reason => 'run', class => 'xs' } },
    laid  => { 'bin/data/x' => '/src/data/x' },
};

subtest 'every file of the bundle, once, in the order it is listed' => sub {
    my @own = map { join ' ', map { $_ // '-' } @{$_}{qw(kind target source mode label)} } ownFiles($options, $plan);
    is_deeply(\@own, [
        'program bin/prog.pl /src/prog.pl source program',
        'entry bin/KRV.pm - - entry',
        'payload krv-launcher /p/krv-launcher 493 launcher',
        'payload lib64/libkrv.so /p/libkrv.so 493 runtime',
        'payload lib64/perl/KRV/LaunchToken.pm /p/perl/KRV/LaunchToken.pm 420 entry',
        'module lib64/perl/A.pm /m/A.pm 420 scan',
        'module lib64/perl/auto/A/A.so /m/auto/A/A.so 493 run',
        'data bin/data/x /src/data/x source data',
        'signature krv.sig - - -',
        'manifest krv-bundle.manifest - - -',
    ]);
};

subtest 'what may not stand on the bundle\'s own files' => sub {
    writeTree($root, 'dir/keep.txt' => "k\n", 'dir/lib64' => "a file\n");
    my @cases = (
        [{ laid => { 'bin/KRV.pm' => '/src/KRV.pm' } }, [], "--data: bin/KRV.pm is a file of the bundle's own"],
        [{ laid => { 'lib64/perl/A.pm' => '/src/A.pm' } }, [], "--data: lib64/perl/A.pm is a file of the bundle's own"],
        [{}, ['bin/prog.pl'], "$root/dir/bin/prog.pl: not written by krv-bundle, and the bundle would replace it"],
        [{}, ['lib64'], "$root/dir/lib64: not a folder, where the bundle must make a folder of its own"],
    );
    for my $case (@cases) {
        my ($change, $foreign, $message) = @$case;
        my ($status, $err) = failureOf(sub {
            checkOwnFiles($options, { %$plan, %$change }, { dir => "$root/dir", foreign => $foreign }) });
        is("$status $err", "1 krv-bundle: $message\n", $message);
    }
    is(failureOf(sub { checkOwnFiles($options, $plan, { dir => "$root/dir", foreign => ['keep.txt'] }) }), undef,
        'a file of anyone else\'s elsewhere is kept');
};

subtest 'DIR as found' => sub {
    my ($status, $err) = failureOf(sub { examineDir({ %$options, dir => "$root/none/dir" }) });
    is("$status $err", "2 krv-bundle: $root/none/dir: the folder it would go in, $root/none, does not exist\n");
    ($status, $err) = failureOf(sub { examineDir({ %$options, force => 0 }) });
    is("$status $err", "2 krv-bundle: $root/dir: exists and is not empty (--force replaces what krv-bundle wrote there)\n");
    writeTree($root, 'dir/krv-bundle.manifest' => join('', map { unpack('H*', $_) . "\n" } 'keep.txt'));
    is_deeply(examineDir({ %$options, dir => "$root/dir/" }),
        { dir => "$root/dir", parent => $root, replacing => 1, foreign => ['krv-bundle.manifest', 'lib64'] },
        'what the manifest names is krv-bundle\'s');
    mkdir "$root/empty" or die;
    is_deeply(examineDir({ %$options, dir => "$root/empty" }),
        { dir => "$root/empty", parent => $root, replacing => 0, foreign => [] });
};

done_testing;
