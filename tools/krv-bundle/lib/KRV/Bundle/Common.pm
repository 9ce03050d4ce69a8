# SPDX-License-Identifier: ISC
# What every part of krv-bundle shares: the places the build configured, how
# a run ends in failure (1 when the program cannot be bundled, 2 for usage or
# a DIR that cannot be used), reading a file whole, and running a command
# with its output captured.
package KRV::Bundle::Common;

use strict;
use warnings;

use Exporter qw(import);
use File::Path qw(remove_tree);
use FindBin ();
use POSIX ();

our @EXPORT_OK = qw(configure version payloadPath launchTokenModule checkPayload fail failWith removeTemporary setTemporary
    keepTemporary slurp runCaptured describeStatus);

my $version = '';
my %payload;

# The version and the places the script was configured with: the launcher,
# the runtime, KRV::LaunchToken's folder, krv-sign, the recorder library,
# the recorder module and the entry's template.
sub configure {
    my (%settings) = @_;
    $version = $settings{version};
    %payload = %{ $settings{payload} };
}

sub version { return $version }

sub launchTokenModule { return payloadPath('modules') . '/KRV/LaunchToken.pm' }

# Each configured place holds what it should, or krv-bundle was installed
# only in part.
sub checkPayload {
    my %what = (recorderModule => "recorder's module");
    for my $name (qw(launcher runtime sign recorder recorderModule entry)) {
        fail('the ' . ($what{$name} // $name) . ' is missing at ' . payloadPath($name) . '; reinstall krv-bundle')
            if !-f payloadPath($name);
    }
    my $token = launchTokenModule();
    fail("KRV::LaunchToken is missing at $token; reinstall krv-bundle") if !-f $token;
}

# A configured place: absolute as it stands, else relative to the script's
# own folder (links resolved), as an installed copy keeps its share.
sub payloadPath {
    my ($name) = @_;
    my $path = $payload{$name};
    return $path if $path =~ m{^/};
    return "$FindBin::RealBin/$path";
}

my $temporary;    # the folder beside DIR while the bundle is made

sub setTemporary { ($temporary) = @_ }

# The bundle is in place: the folder is no longer ours to remove.
sub keepTemporary { undef $temporary }

sub removeTemporary {
    remove_tree($temporary, { safe => 1 }) if defined $temporary && -d $temporary;
    undef $temporary;
}

sub failWith {
    my ($status, $message) = @_;
    removeTemporary();
    STDOUT->flush;
    print STDERR "krv-bundle: $message\n";
    exit $status;
}

sub fail { failWith(1, @_) }

# Runs a command with stdin on /dev/null and stdout and stderr in files;
# returns the wait status, what each stream got and, when the command could
# not be started at all, why (told through a pipe that its exec closes).
sub runCaptured {
    my ($scratch, $environment, @command) = @_;
    my ($out, $err) = ("$scratch/stdout", "$scratch/stderr");
    pipe(my $notStarted, my $report) or fail("cannot start perl: $!");
    my $pid = fork // fail("cannot start perl: $!");
    if ($pid == 0) {
        close $notStarted;
        $ENV{$_} = $environment->{$_} for keys %$environment;
        if (open(STDIN, '<', '/dev/null') && open(STDOUT, '>', $out) && open(STDERR, '>', $err)) {
            no warnings 'exec';
            exec { $command[0] } @command;
        }
        syswrite $report, "cannot run $command[0]: $!";
        POSIX::_exit(127);
    }
    close $report;
    my $why = do { local $/; <$notStarted> };
    close $notStarted;
    waitpid($pid, 0);
    return ($?, slurp($out) // '', slurp($err) // '', length($why // '') ? $why : undef);
}

sub slurp {
    my ($path) = @_;
    open(my $in, '<:raw', $path) or return;
    local $/;
    my $bytes = <$in> // '';
    close $in;
    return $bytes;
}

sub describeStatus {
    my ($status) = @_;
    return 'killed by signal ' . ($status & 127) if $status & 127;
    return 'exit status ' . ($status >> 8);
}

1;
