# SPDX-License-Identifier: ISC
# The entry made from the installed template, run under the real perl: with
# the launcher's three arguments and a good token, the program runs as it
# does under perl from its own file; without them, it refuses. And the #!
# switches it carries, and the programs it cannot carry.
use strict;
use warnings;

use FindBin ();
use lib "$FindBin::Bin/lib";
use KRVBundleTest;

use Cwd qw(realpath);
use File::Temp qw(tempdir);
use Test::More;

use KRV::Bundle::Common qw(configure);
use KRV::Bundle::Entry qw(shebangSwitches perlString entryScript);

configure(version => 'T', payload => { entry => "$FindBin::Bin/../entry.pm" });
my $root = realpath(tempdir(CLEANUP => 1));
my $dir = "$root/installation";
my $caller = "$root/caller";
writeTree($root, 'installation/krv.sig' => "signed\n", 'caller/input.txt' => "input\n");
my $start = 1700000000;
my $token = sprintf('%08x', $start) x 8;

# Lays the program out as krv-bundle does: its bytes at bin/NAME and the
# entry at bin/KRV.pm.
sub layOut {
    my ($bytes) = @_;
    my $switches = shebangSwitches('prog.pl', $bytes);
    writeTree($dir, 'bin/prog.pl' => $bytes,
        'bin/KRV.pm' => entryScript('prog.pl', 'bin/prog.pl', $switches, $bytes, "$dir/bin/prog.pl"));
}

sub underEntry {
    my (@arguments) = @_;
    return runPerl($dir, {}, "-I$FindBin::Bin/lib", '-MFakeRuntime', "$dir/bin/KRV.pm", @arguments);
}

sub asUnderPerl {
    my ($name, $bytes, @arguments) = @_;
    layOut($bytes);
    my @perl = runPerl($caller, {}, "$dir/bin/prog.pl", @arguments);
    my @entry = underEntry("--run$token", "--localCmdDir=$caller", "--starttime=$start", @arguments);
    is_deeply(\@entry, \@perl, $name) or diag explain [\@entry, \@perl];
    return @perl;
}

my $sees = <<'END';
use Cwd ();
print "0=$0 file=", __FILE__, " line=", __LINE__, " cwd=", Cwd::getcwd(), " args=@ARGV\n";
open(my $in, '<', 'input.txt') or die "input: $!";
print scalar <$in>;
warn "warned\n" if 0;
my $at = tell(DATA);
print "at=$at first=", scalar(<DATA>);
seek(DATA, 0, 0);
local $/;
print "whole=", unpack('H*', scalar <DATA>), "\n";
END

subtest 'the program runs as under perl' => sub {
    my ($status, $out) = asUnderPerl('program, arguments, folder and DATA', "${sees}__END__\ndata line\nmore\n",
        'a', 'b c');
    my $seen = "0=$dir/bin/prog.pl file=$dir/bin/prog.pl line=2 cwd=$caller args=a b c\ninput\n";
    like($out, qr{\A\Q$seen\Eat=\d+ first=data line\n}, 'it ran, in the caller\'s folder');
    (undef, undef, my $err) = asUnderPerl('a byte order mark and a #! line with switches',
        "\xef\xbb\xbf#!/usr/bin/perl -w\n$sees" . "my \$u; print 'u=' . \$u . qq{\\n};\n__DATA__\nd\n");
    like($err, qr/^Use of uninitialized value/, '-w carried');
    ($status, undef, $err) = asUnderPerl('a compile error names the program', "use strict;\nmy \$x = ;\n");
    like($err, qr{^Execution of \Q$dir\E/bin/prog\.pl aborted due to compilation errors\.\n\z}m);
    ($status) = asUnderPerl('a die and its status', "print qq{before\\n};\ndie qq{gone\\n};\n");
    is($status >> 8, 255);
};

subtest 'without the launcher\'s arguments and token it refuses' => sub {
    layOut("print qq{ran\\n};\n");
    my $refused = sub { "KRV Error: prog.pl - $_[0]\n" };
    my @cases = (
        [[], $refused->('not started by its launcher (no launch token).')],
        [['a', 'b', 'c'], $refused->('not started by its launcher (no launch token).')],
        [["--run$token", "--localCmdDir=$caller", '--starttime=4294967295'],
         $refused->('not started by its launcher (no launch token).')],
        [["--run$token", "--localCmdDir=$caller", '--starttime=01'],
         $refused->('not started by its launcher (no launch token).')],
        [['--run' . ('0' x 64), "--localCmdDir=$caller", "--starttime=$start"],
         $refused->('launch token does not match this installation.')],
        [["--run$token", "--localCmdDir=$root/none", "--starttime=$start"],
         $refused->("cannot change to the folder it was started from, $root/none: No such file or directory.")],
    );
    for my $case (@cases) {
        my ($arguments, $expected) = @$case;
        my ($status, $out, $err) = underEntry(@$arguments);
        is_deeply([$status >> 8, $out, $err], [1, $expected, ''], "@$arguments");
    }
    unlink "$dir/krv.sig" or die;
    my ($status, $out) = underEntry("--run$token", "--localCmdDir=$caller", "--starttime=$start");
    is($out, $refused->("cannot read $dir/krv.sig: No such file or directory."));
    writeTree($dir, 'krv.sig' => "signed\n");
};

SKIP: {
    my $modules = $ENV{KRV_BUNDLE_TEST_MODULES};
    skip 'KRV_BUNDLE_TEST_MODULES names no KRV::LaunchToken', 1
        if !defined $modules || !-f "$modules/KRV/LaunchToken.pm";
    subtest 'without the runtime\'s check, KRV::LaunchToken\'s' => sub {
        unshift @INC, $modules;
        require KRV::LaunchToken;
        my $real = KRV::LaunchToken::launchToken($start, "$dir/krv.sig");
        layOut("print qq{ran \@ARGV\\n};\n");
        for my $case ([$real, "ran x\n"], [$token, "KRV Error: prog.pl - launch token does not match this installation.\n"]) {
            my ($status, $out) = runPerl($dir, {}, "-I$modules", "$dir/bin/KRV.pm",
                "--run$case->[0]", "--localCmdDir=$caller", "--starttime=$start", 'x');
            is($out, $case->[1]);
        }
    };
}

subtest 'the #! switches carried, and those that cannot be' => sub {
    my %carried = ("print 1;\n" => '', "#!/bin/sh\n" => '', "#!/usr/bin/perl\n" => '',
        "#!/usr/bin/perl -w\n" => ' -w', "#!/usr/bin/env perl -wT\n" => ' -wT',
        "\xef\xbb\xbf#!/usr/bin/perl -t\n" => ' -t', "#!/usr/bin/perl5.36 -l -0777 -- -X\n" => ' -l -0777 -X',
        "#! /usr/bin/perl -w -\n" => ' -w');
    is(shebangSwitches('p', $_), $carried{$_}, $_ =~ s/\n//r) for sort keys %carried;
    my %refused = ("#!/usr/bin/perl -I/lib\n" => 'I', "#!/usr/bin/perl -wn\n" => 'n', "#!/usr/bin/perl -Mstrict\n" => 'M');
    for my $line (sort keys %refused) {
        my ($status, $err) = failureOf(sub { shebangSwitches('p', $line) });
        is("$status $err", "1 krv-bundle: p: the switch -$refused{$line} on its #! line cannot be carried into the entry"
            . ($refused{$line} eq 'I' ? ' (give the folder with -I instead)' : '') . "\n", $line =~ s/\n//r);
    }
};

subtest 'programs the entry cannot carry' => sub {
    my ($status, $err) = failureOf(sub { entryScript('p', 'bin/p', '', "\xff\xfe#\0", '/x/bin/p') });
    is("$status $err", "1 krv-bundle: p: a UTF-16 or UTF-32 program cannot be carried into the entry\n");
    ($status, $err) = failureOf(sub { entryScript('p', 'bin/p', '', "1;\n", '/x"y/bin/p') });
    is("$status $err", "1 krv-bundle: /x\"y/bin/p: its path holds a character a #line cannot name\n");
    is(perlString(q{it's a \\ name}), q{'it\\'s a \\\\ name'});
};

done_testing;
