# SPDX-License-Identifier: ISC
# Entry script of the sample application. The launcher runs it through
# libkrv.so with @ARGV = ("--run<token>", "--localCmdDir=<dir>",
# "--starttime=<seconds>", the caller's arguments...). It recomputes the
# launch token over the installation's krv.sig with the runtime's built-in
# check (no module to load; KRV::LaunchToken gives the same answers), refuses
# to go on when it does not match, and otherwise shows what it was given.
use strict;
use warnings;

# Exits with status 1 after a one-line error.
sub refuse {
    my ($message) = @_;
    print "KRV Error: $message\n";
    exit 1;
}

# The folder that holds path, as File::Basename's dirname gives it on Unix.
sub folderOf {
    my ($path) = @_;
    $path =~ s{[^/]*\z}{};
    $path =~ s{(.)/*\z}{$1}s;
    return length $path ? $path : '.';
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
my $signatureFile = folderOf(folderOf($0)) . '/krv.sig';
my $expected = KRV::Runtime::launchToken($startTime, $signatureFile);
refuse("sample application - cannot read $signatureFile: $!.") if !defined $expected;
refuse('sample application - launch token does not match this installation.')
    if !KRV::Runtime::tokensEqual($token, $expected);

print "KRV sample application: launch token verified.\n";
printf "  %-22s%s\n", 'start time:', $startTime;
printf "  %-22s%s\n", 'invocation directory:', $localCmdDir;
printf "  %-22s%s\n", 'PATH:', $ENV{PATH} // '(none)';
printf "  %-22s%d\n", 'arguments:', scalar @callerArguments;
printf "    [%d] %s\n", $_ + 1, $callerArguments[$_] for 0 .. $#callerArguments;
exit 0;
