# SPDX-License-Identifier: ISC
# The plan over small fixture trees: which stage offers which file, with what
# reason and class, what is left to the system, and where --data files go.
use strict;
use warnings;

use FindBin ();
use lib "$FindBin::Bin/lib";
use KRVBundleTest;

use Cwd qw(getcwd realpath);
use File::Temp qw(tempdir);
use Test::More;

use KRV::Bundle::Common qw(configure);
use KRV::Bundle::Plan qw(makePlan searchFolders placeData classOf);

my $root = realpath(tempdir(CLEANUP => 1));
writeTree($root,
    'token/KRV/LaunchToken.pm' => "package KRV::LaunchToken;\n1;\n",
    'prog/prog.pl'             => "use My::Mod;\nrequire Nowhere::Module if 0;\nprint 1;\n",
    'inc/My/Mod.pm'            => "package My::Mod;\nuse My::Dep;\n1;\n",
    'inc/My/Dep.pm'            => "package My::Dep;\n1;\n",
    'inc/My/Made.pm'           => "package My::Made;\n1;\n",
    'inc/My/Late.pm'           => "package My::Late;\nuse My::LateDep;\n1;\n",
    'inc/My/LateDep.pm'        => "package My::LateDep;\n1;\n",
    'inc/auto/My/Mod/Mod.so'   => "\x7fELF",
    'inc/auto/My/Mod/Mod.bs'   => '',
    'inc/auto/My/Mod/Mod.h'    => '',
    'inc/auto/My/Mod/.packlist' => '',
    'inc/My/Mod/table.txt'     => "1\n",
    'inc/My/Mod/share/a.txt'   => "a\n",
    'inc/My/Mod/share/b.txt'   => "b\n",
    'inc/Other/note.txt'       => "n\n",
    'elsewhere/note.txt'       => "n\n",
    'cwd/scan'                 => "not a module\n",
    'cwd/run'                  => "not a module\n",
);
configure(version => 'test', payload => { modules => "$root/token" });

sub options {
    return { include => ["$root/inc"], module => [], data => [], script => "$root/prog/prog.pl", @_ };
}

# What perl -c recorded: a module, a core one, the recorder, a key %INC names
# by another file that has a file of its own on the search path, and one
# that has none.
my $compiled = {
    inc => {
        'My/Mod.pm'            => "$root/inc/My/Mod.pm",
        'strict.pm'            => $INC{'strict.pm'},
        'KRVBundleRecorder.pm' => "$root/scratch/KRVBundleRecorder.pm",
        'My/Made.pm'           => "$root/inc/My/Mod.pm",
        'Fake/Key.pm'          => "$root/elsewhere/x.pm",
    },
    so => [],
};
my $ran = {
    inc  => { 'My/Late.pm' => "$root/inc/My/Late.pm", 'My/Mod.pm' => "$root/inc/My/Mod.pm" },
    so   => ["$root/inc/auto/My/Mod/Mod.so"],
    open => ["$root/inc/My/Mod/table.txt", "$root/elsewhere/note.txt", "$root/inc/Other/note.txt",
             "$root/inc/My/Mod.pm"],
    dir  => ["$root/inc/My/Mod/share", "$root/inc/My/Mod/share"],
    ends => ['krv-bundle: the recorded run ended with exit status 0'],
};

sub described {
    my ($files) = @_;
    return { map { $_ => "$files->{$_}{reason} $files->{$_}{class} $files->{$_}{source}" } keys %$files };
}

# Cases that depend on the current folder (a file named as a reason word)
# run from one that holds such files.
my $before = getcwd();
chdir "$root/cwd" or die;

subtest 'each stage offers its files; the first offer for a key wins' => sub {
    my $plan = makePlan(options(), $compiled, $ran);
    is_deeply(described($plan->{files}), {
        'My/Mod.pm'              => "scan module $root/inc/My/Mod.pm",
        'My/Dep.pm'              => "scan module $root/inc/My/Dep.pm",
        'My/Made.pm'             => "scan module $root/inc/My/Made.pm",
        'auto/My/Mod/Mod.so'     => "scan xs $root/inc/auto/My/Mod/Mod.so",
        'auto/My/Mod/Mod.bs'     => "scan module $root/inc/auto/My/Mod/Mod.bs",
        'My/Late.pm'             => "run module $root/inc/My/Late.pm",
        'My/LateDep.pm'          => "run module $root/inc/My/LateDep.pm",
        'My/Mod/table.txt'       => "run data $root/inc/My/Mod/table.txt",
        'My/Mod/share/a.txt'     => "run data $root/inc/My/Mod/share/a.txt",
        'My/Mod/share/b.txt'     => "run data $root/inc/My/Mod/share/b.txt",
    }, 'modules, their auto/ code (no headers, no .packlist) and the data beside them');
    is_deeply([sort keys %{ $plan->{onlyRun} }],
        [qw(My/Late.pm My/LateDep.pm My/Mod/share/a.txt My/Mod/share/b.txt My/Mod/table.txt)]);
    ok($plan->{system}{'strict.pm'}, 'a core module is left to the system');
    is_deeply($plan->{misses}, { 'Nowhere/Module.pm' => ['prog.pl'] }, 'the miss, with the file that named it');
    is_deeply($plan->{defined}, { 'Fake/Key.pm' => "$root/elsewhere/x.pm" },
        'a key with no file of its own is left out, not taken from a file named scan or run here');
    is_deeply($plan->{runEnds}, $ran->{ends});
    is($plan->{place}, 'bin/prog.pl');
    is_deeply($plan->{laid}, {});
};

subtest 'without a recorded run, only what compiling and the scan found' => sub {
    my $plan = makePlan(options(), $compiled, undef);
    is_deeply([sort keys %{ $plan->{files} }],
        [qw(My/Dep.pm My/Made.pm My/Mod.pm auto/My/Mod/Mod.bs auto/My/Mod/Mod.so)]);
    is_deeply($plan->{onlyRun}, {});
    is($plan->{runEnds}, undef);
};

subtest '--module and --with-core' => sub {
    my $plan = makePlan(options(module => ['My::Dep', 'My/Late.pm'], withCore => 1), $compiled, undef);
    is($plan->{files}{'My/Dep.pm'}{reason}, 'named', 'a named module keeps its reason');
    is($plan->{files}{'My/Late.pm'}{reason}, 'named', 'a module named by its file');
    is($plan->{files}{'strict.pm'}{source}, $INC{'strict.pm'}, 'with --with-core, core modules are copied');
    is_deeply($plan->{system}, {});
    my ($status, $err) = failureOf(sub { makePlan(options(module => ['No::Such']), $compiled, undef) });
    is($status, 1);
    is($err, "krv-bundle: No::Such is found nowhere (named with --module): not in the -I folders nor in perl's \@INC\n");
};

subtest 'the program itself is never a module of its own' => sub {
    my $self = { inc => { 'prog.pl' => "$root/prog/prog.pl", 'My/Mod.pm' => "$root/inc/My/Mod.pm" }, so => [] };
    my $plan = makePlan(options(include => ["$root/inc", "$root/prog"]), $self, undef);
    ok(!exists $plan->{files}{'prog.pl'});
};

chdir $before or die;

subtest 'folders a program adds itself are searched' => sub {
    my $recorded = { inc => { 'Their/Mod.pm' => '/opt/x/lib/Their/Mod.pm', 'rel.pm' => 'relative/rel.pm',
                              'odd.pm' => '/weird', 'Mine.pm' => "$root/inc/Mine.pm" } };
    my @folders = searchFolders(options(), $recorded);
    is_deeply(\@folders, ["$root/inc", (grep { !ref } @INC), '/opt/x/lib']);
};

subtest 'classes by key' => sub {
    my %cases = ('A/B.pm' => 'module', 'x.pl' => 'module', 'auto/A/B/B.al' => 'module',
        'auto/A/B/autosplit.ix' => 'module', "auto/A/B/B.$Config::Config{dlext}" => 'xs',
        "auto/A/B/libz.$Config::Config{dlext}.1.2" => 'xs', 'A/B/table.txt' => 'data', 'A/B.pmc' => 'data');
    is(classOf($_), $cases{$_}, $_) for sort keys %cases;
};

subtest '--data goes where the program looks for it beside itself' => sub {
    writeTree($root, 'prog/data/x.txt' => "x\n", 'prog/data/sub/y.txt' => "y\n", 'share/z.txt' => "z\n");
    my @cases = (
        [[], 'bin/prog.pl', {}],
        [["$root/prog/data"], 'bin/prog.pl',
         { 'bin/data/x.txt' => "$root/prog/data/x.txt", 'bin/data/sub/y.txt' => "$root/prog/data/sub/y.txt" }],
        [["$root/share/z.txt"], 'bin/prog/prog.pl', { 'bin/share/z.txt' => "$root/share/z.txt" }],
    );
    for my $case (@cases) {
        my ($data, $place, $laid) = @$case;
        my ($gotLaid, $gotPlace) = placeData(options(data => $data));
        is($gotPlace, $place, "place with @$data");
        is_deeply($gotLaid, $laid, "laid with @$data");
    }
    my ($status, $err) = failureOf(sub { placeData(options(data => ["$root/none"])) });
    is("$status $err", "1 krv-bundle: --data $root/none: No such file or directory\n");
    ($status, $err) = failureOf(sub { placeData(options(data => ['/'])) });
    is("$status $err", "1 krv-bundle: --data /: the program looks for it outside the folders it shares with the program\n");
};

done_testing;
