# SPDX-License-Identifier: ISC
# The recorder module under the real perl: what it records of what a perl
# loaded, once, at the end of compiling under -c or else at the end of the
# program, threads included; and readRecord reading it back.
use strict;
use warnings;

use FindBin ();
use lib "$FindBin::Bin/lib";
use KRVBundleTest;

use Config;
use Cwd qw(realpath);
use File::Temp qw(tempdir);
use Test::More;

use KRV::Bundle::Common qw(configure slurp);
use KRV::Bundle::Record qw(installRecorder readRecord);

my $root = realpath(tempdir(CLEANUP => 1));
configure(version => 'test', payload => { recorderModule => "$FindBin::Bin/../KRVBundleRecorder.pm" });
my $scratch = "$root/scratch";
mkdir $scratch or die;
installRecorder($scratch);
is(slurp("$scratch/KRVBundleRecorder.pm"), slurp("$FindBin::Bin/../KRVBundleRecorder.pm"),
    'the recorder is copied as it is installed');

my $odd = "$root/odd folder\nwith a line";
writeTree($root,
    'inc/Fix/Mod.pm'      => "package Fix::Mod;\n1;\n",
    'inc/Fix/Late.pm'     => "package Fix::Late;\n1;\n",
    'inc/Fix/Threaded.pm' => "package Fix::Threaded;\n1;\n",
);
writeTree($odd, 'Fix/Odd.pm' => "package Fix::Odd;\n1;\n");

# Runs a program under the recorder; returns the record and what the
# program printed.
sub recorded {
    my ($program, @switches) = @_;
    my $record = "$root/record";
    unlink $record;
    writeTree($root, 'prog.pl' => $program);
    my ($status, $out, $err) = runPerl($root, { KRV_BUNDLE_RECORD => $record },
        "-I$scratch", "-I$root/inc", "-I$odd", '-MKRVBundleRecorder', @switches, "$root/prog.pl");
    my $checked = grep { $_ eq '-c' } @switches;
    is($err, $checked ? "$root/prog.pl syntax OK\n" : '', 'nothing else on standard error');
    my $text = slurp($record) // '';
    return (readRecord($record), $out, $status, scalar(() = $text =~ /^end$/mg));
}

subtest 'compiling under -c: what compiling loaded, recorded once' => sub {
    my ($record, $out, $status, $ends) = recorded("use List::Util;\nuse Fix::Mod;\nuse Fix::Odd;\n"
        . "require Fix::Late;\nprint qq{ran\\n};\n", '-c');
    is($status, 0);
    ok($record->{complete});
    is($ends, 1, 'one record');
    is($record->{inc}{'Fix/Mod.pm'}, "$root/inc/Fix/Mod.pm");
    is($record->{inc}{'Fix/Odd.pm'}, "$odd/Fix/Odd.pm", 'a path with a space and a newline comes back whole');
    ok(!exists $record->{inc}{'Fix/Late.pm'}, 'a require at run time is not compiled');
    ok(!exists $record->{inc}{'KRVBundleRecorder.pm'}, 'the recorder leaves itself out');
    ok(exists $record->{inc}{'List/Util.pm'});
    ok((grep { m{/List/Util/Util\.\Q$Config{dlext}\E\z} } @{ $record->{so} }), 'the XS object List::Util loaded');
};

subtest 'a run: what it loaded until it ended, recorded once' => sub {
    my ($record, $out, $status, $ends) = recorded("require Fix::Late;\nprint qq{ran\\n};\nexit 3;\n");
    is($out, "ran\n");
    is($status >> 8, 3, 'the program\'s own status');
    ok($record->{complete});
    is($ends, 1);
    is($record->{inc}{'Fix/Late.pm'}, "$root/inc/Fix/Late.pm");
};

subtest 'the recorder loads no module of its own' => sub {
    my ($record, $out) = recorded("print join(q{,}, sort keys %INC), qq{\\n};\n");
    is($out, "KRVBundleRecorder.pm\n");
    is_deeply($record->{inc}, {});
};

subtest 'an end that skips END blocks leaves the record incomplete' => sub {
    for my $end ('POSIX::_exit(0)', 'exec q{/bin/true}') {
        my ($record) = recorded("use POSIX ();\n$end;\n");
        ok(!$record->{complete}, $end);
    }
};

SKIP: {
    skip 'perl has no threads', 1 if !$Config{useithreads};
    subtest 'a module only a thread loads' => sub {
        my ($record, $out) = recorded("use threads;\n"
            . "threads->create(sub { require Fix::Threaded; 1 })->join;\nprint qq{joined\\n};\n");
        is($out, "joined\n");
        is($record->{inc}{'Fix/Threaded.pm'}, "$root/inc/Fix/Threaded.pm");
    };
}

subtest 'no record without an absolute KRV_BUNDLE_RECORD' => sub {
    writeTree($root, 'quiet.pl' => "print qq{quiet\\n};\n");
    for my $value ('', 'relative/record') {
        my ($status, $out, $err) = runPerl($root, { KRV_BUNDLE_RECORD => $value },
            "-I$scratch", '-MKRVBundleRecorder', "$root/quiet.pl");
        is("$status $out$err", "0 quiet\n", "KRV_BUNDLE_RECORD='$value'");
        ok(!-e "$root/relative/record");
    }
};

subtest 'readRecord' => sub {
    my $hex = sub { unpack 'H*', $_[0] };
    writeTree($root, 'handmade' => join('', map { "$_\n" }
        'inc ' . $hex->('A.pm') . ' ' . $hex->('/first/A.pm'),
        'inc ' . $hex->('A.pm') . ' ' . $hex->('/second/A.pm'),
        'so ' . $hex->('/x/A.so'), 'open ' . $hex->('/x/data'), 'dir ' . $hex->('/x/folder'), 'unknown 00'));
    is_deeply(readRecord("$root/handmade"),
        { inc => { 'A.pm' => '/first/A.pm' }, so => ['/x/A.so'], open => ['/x/data'], dir => ['/x/folder'],
          complete => 0 }, 'the first path for a key; no end line, not complete');
    is_deeply(readRecord("$root/none"), { inc => {}, so => [], open => [], dir => [], complete => 0 },
        'a missing record is an empty one');
};

done_testing;
