{{BANGLINE}}
# SPDX-License-Identifier: ISC
# Entry script written by krv-bundle {{VERSION}} for the program bin/{{NAME}}.
# The program's own bytes follow this header, so that perl compiles them as
# its main program: its CHECK and INIT blocks run, and caller, $^S, DATA and
# perl's messages are as they are under perl. The launcher runs this file
# with @ARGV = ("--run<token>", "--localCmdDir=<dir>",
# "--starttime=<seconds>", the caller's arguments...). Before a line of the
# program is compiled, the BEGIN block checks the launch token over this
# installation's krv.sig and refuses to go on when it does not match; it then
# takes those three arguments off, changes to the folder the launcher was
# started from and names the program in $0, as perl would have.
BEGIN {
    # No pragma here: each would be in %INC before the program starts.
    package KRV::BundleEntry;

    my $name = {{QUOTEDNAME}};

    # Exits with status 1 after a one-line error, as the sample application does.
    my $refuse = sub {
        local ($\, $,);
        print "KRV Error: $name - $_[0]\n";
        exit 1;
    };

    my ($runEntry, $cmdDirEntry, $startEntry) = @ARGV;
    my ($token) = ($runEntry // '') =~ /\A--run([0-9a-f]{64})\z/;
    my ($localCmdDir) = ($cmdDirEntry // '') =~ /\A--localCmdDir=(.*)\z/s;
    my ($startTime) = ($startEntry // '') =~ /\A--starttime=(0|[1-9][0-9]{0,9})\z/;
    if (!defined $token || !defined $localCmdDir || !defined $startTime || $startTime > 0x7fffffff) {
        $refuse->('not started by its launcher (no launch token).');
    }

    # The runtime's own check when it has one, which loads no module.
    my ($launchToken, $tokensEqual);
    if (defined &KRV::Runtime::launchToken) {
        ($launchToken, $tokensEqual) = (\&KRV::Runtime::launchToken, \&KRV::Runtime::tokensEqual);
    } else {
        require KRV::LaunchToken;
        ($launchToken, $tokensEqual) = (\&KRV::LaunchToken::launchToken, \&KRV::LaunchToken::tokensEqual);
    }
    # The installation is found from this script's own path, not from the
    # current directory: DIR/bin/KRV.pm, as the launcher names it.
    (my $installation = __FILE__) =~ s{/+[^/]+/+[^/]+\z}{};
    my $signatureFile = "$installation/krv.sig";
    my $expected = $launchToken->($startTime, $signatureFile);
    $refuse->("cannot read $signatureFile: $!.") if !defined $expected;
    $refuse->('launch token does not match this installation.') if !$tokensEqual->($token, $expected);

    # Relative paths among the caller's arguments mean what they meant to the
    # caller; running on from the installation would give them another meaning.
    chdir($localCmdDir) or $refuse->("cannot change to the folder it was started from, $localCmdDir: $!.");
    splice @ARGV, 0, 3;
    ($0 = "$installation/" . {{QUOTEDPLACE}}) =~ s{//+}{/}g;

    # perl names its script when compiling the program fails; that is the
    # program, not this file. Only while it compiles: INIT takes this away.
    my $program = $0;
    $SIG{__DIE__} = $KRV::BundleEntry::compiling = sub {
        die $_[0] =~ s/^Execution of .* aborted( due to compilation errors\.\n)\z/Execution of $program aborted$1/mr
            if !ref $_[0] && $_[0] =~ /^Execution of .* aborted due to compilation errors\.\n\z/m;
    };
}
# perl leaves DATA where the program's __END__ (or __DATA__) is in this
# file. From here on it reads the program's own bytes, from what was checked,
# at the offsets it has under perl, a seek to the start included.
INIT {
    $SIG{__DIE__} = undef if ($SIG{__DIE__} // 0) == $KRV::BundleEntry::compiling;
    undef $KRV::BundleEntry::compiling;
    my $data = $main::{DATA};
    if (ref \$data eq 'GLOB' && *{$data}{IO} && defined fileno(*{$data}{IO})) {
        my $at = tell($data);
        my $utf8 = grep { $_ eq 'utf8' } PerlIO::get_layers($data);
        binmode($data);
        seek($data, 0, 0);
        my $all = '';
        1 while read($data, $all, 65536, length $all);
        my $mark = index($all, qq{\n# line 1 "});
        my $start = index($all, "\n", $mark + 1) + 1;
        # What the entry took off the program's first line: a byte order
        # mark, and the ! of its #!, which perl would read again there.
        my $program = {{PREFIX}} . substr($all, $start);
        substr($program, {{BANG}}, 1, '!') if {{BANG}} >= 0;
        close($data);
        open($data, '<', \$program) && seek($data, $at - $start + length({{PREFIX}}), 0)
            or die "cannot reopen DATA: $!\n";
        binmode($data, ':utf8') if $utf8;
    }
}
