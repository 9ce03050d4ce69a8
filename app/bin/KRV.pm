# SPDX-License-Identifier: ISC
# Entry script of the sample application. The launcher runs it through
# libkrv.so with @ARGV = ("--run<token>", "--localCmdDir=<dir>",
# "--starttime=<seconds>", the caller's arguments...). It recomputes the
# launch token over the installation's krv.sig, refuses to go on when it does
# not match, and otherwise shows what it was given.
use strict;
use warnings;

use File::Basename qw(dirname);
use KRV::LaunchToken qw(launchToken tokensEqual);

# Exits with status 1 after a one-line error.
sub refuse {
    my ($message) = @_;
    print "KRV Error: $message\n";
    exit 1;
}

my ($runEntry, $cmdDirEntry, $startEntry, @callerArguments) = @ARGV;
my ($token) = ($runEntry // '') =~ /\A--run([0-9a-f]{64})\z/;
my ($localCmdDir) = ($cmdDirEntry // '') =~ /\A--localCmdDir=(.*)\z/s;
my ($startTime) = ($startEntry // '') =~ /\A--starttime=(0|[1-9][0-9]{0,9})\z/;
if (!defined $token || !defined $localCmdDir || !defined $startTime || $startTime > 0x7fffffff) {
    refuse('sample application - not started by its launcher (no launch token).');
}

# The installation holds bin/KRV.pm; its krv.sig is found from this script's
# own path, not from the current directory.
my $signatureFile = dirname(dirname($0)) . '/krv.sig';
my $expected = launchToken($startTime, $signatureFile);
refuse("sample application - cannot read $signatureFile: $!.") if !defined $expected;
refuse('sample application - launch token does not match this installation.')
    if !tokensEqual($token, $expected);

print "KRV sample application: launch token verified.\n";
printf "  %-22s%s\n", 'start time:', $startTime;
printf "  %-22s%s\n", 'invocation directory:', $localCmdDir;
printf "  %-22s%s\n", 'PATH:', $ENV{PATH} // '(none)';
printf "  %-22s%d\n", 'arguments:', scalar @callerArguments;
printf "    [%d] %s\n", $_ + 1, $callerArguments[$_] for 0 .. $#callerArguments;
exit 0;
