# SPDX-License-Identifier: ISC
# What perl itself loads: the program compiled with perl -c and, for each
# --run, run under plain perl, with the recorder module loaded first (and,
# for a run, the recorder library preloaded, which notes what it opens).
package KRV::Bundle::Record;

use strict;
use warnings;

use Config;
use Exporter qw(import);

use KRV::Bundle::Common qw(fail payloadPath slurp runCaptured describeStatus);
use KRV::Bundle::Files qw(moduleName writeFile);

our @EXPORT_OK = qw(installRecorder readRecord compileScript recordRuns);

# The recorder module, copied into scratch: the program's perl is given that
# folder, which holds nothing else of krv-bundle's.
sub installRecorder {
    my ($scratch) = @_;
    my $module = payloadPath('recorderModule');
    my $text = slurp($module) // fail("cannot read $module: $!; reinstall krv-bundle");
    writeFile("$scratch/KRVBundleRecorder.pm", $text, 0644);
}

# What a perl recorded: keys to paths, XS objects, files and folders opened,
# and whether the record was ended.
sub readRecord {
    my ($path) = @_;
    my %record = (inc => {}, so => [], open => [], dir => [], complete => 0);
    my $text = slurp($path) // return \%record;
    for my $line (split /\n/, $text) {
        my ($kind, @words) = split / /, $line;
        my @values = map { pack 'H*', $_ } @words;
        if ($kind eq 'inc') { $record{inc}{ $values[0] } //= $values[1] }
        elsif ($kind eq 'so') { push @{ $record{so} }, $values[0] }
        elsif ($kind eq 'open' || $kind eq 'dir') { push @{ $record{$kind} }, $values[0] }
        elsif ($kind eq 'end') { $record{complete} = 1 }
    }
    return \%record;
}

sub perlCommand {
    my ($options, $scratch, $taint, @rest) = @_;
    return ($Config{perlpath}, ($taint ? ("-$taint") : ()), "-I$scratch",
        (map { "-I$_" } @{ $options->{include} }), '-MKRVBundleRecorder', @rest);
}

# A module perl cannot find is named, with the file and line that wanted it.
sub failOnMissingModule {
    my ($err, $where) = @_;
    return if $err !~ /^Can't locate (\S+) in \@INC.*? at (.+?) line (\d+)\.$/m;
    fail(moduleName($1) . " is found nowhere (wanted by $2 line $3$where): "
        . 'not in the -I folders nor in perl\'s @INC');
}

# Compiles SCRIPT with perl -c, recording what compiling it loaded.
sub compileScript {
    my ($options, $scratch, $taint) = @_;
    my $record = "$scratch/compile.record";
    my @command = perlCommand($options, $scratch, $taint, '-c', $options->{script});
    my ($status, undef, $err) = runCaptured($scratch, { KRV_BUNDLE_RECORD => $record }, @command);
    if ($status != 0) {
        failOnMissingModule($err, '');
        $err =~ s/\n?\z/\n/;
        fail("$options->{script} does not compile:\n$err" . '(' . describeStatus($status) . ')');
    }
    return readRecord($record);
}

# The program run once for each --run under plain perl, recording what it
# loaded and opened; returns what all the runs recorded, merged, and how
# each ended. Any exit status will do, since a status says nothing of what
# was loaded (a linter exits 2 on what it finds); a run that could not start,
# was killed, or died of a module it could not find stops the bundle.
sub recordRuns {
    my ($options, $scratch, $taint) = @_;
    my %merged = (inc => {}, so => [], open => [], dir => [], complete => 1, ends => []);
    my @runs = @{ $options->{runs} };
    for my $index (0 .. $#runs) {
        my $which = @runs == 1 ? 'the recorded run' : 'recorded run ' . ($index + 1) . ' of ' . @runs;
        my ($recorded, $end) = recordRun($options, $scratch, $taint, $index, $which);
        $merged{inc}{$_} //= $recorded->{inc}{$_} for keys %{ $recorded->{inc} };
        push @{ $merged{$_} }, @{ $recorded->{$_} } for qw(so open dir);
        push @{ $merged{ends} }, $end;
    }
    return \%merged;
}

# One recorded run: what it recorded, and the summary's line on how it ended.
sub recordRun {
    my ($options, $scratch, $taint, $index, $which) = @_;
    my $record = "$scratch/run$index.record";
    my @command = perlCommand($options, $scratch, $taint, $options->{script}, @{ $options->{runs}[$index] });
    my $opens = "$scratch/run$index.opens";
    my $preload = join ' ', payloadPath('recorder'), grep { defined && length } $ENV{LD_PRELOAD};
    my ($status, undef, $err, $notStarted) = runCaptured($scratch,
        { KRV_BUNDLE_RECORD => $record, KRV_BUNDLE_RECORD_OPENS => $opens, LD_PRELOAD => $preload },
        @command);
    fail("$which of $options->{script} could not start: $notStarted") if defined $notStarted;
    my $stderr = length $err ? "; its standard error:\n$err" =~ s/\n?\z/\n/r
        : ', with nothing on standard error';
    fail("$which of $options->{script} was " . describeStatus($status) . $stderr) if $status & 127;
    failOnMissingModule($err, " in $which") if $status != 0;
    my $recorded = readRecord($record);
    my $opened = readRecord($opens);
    @{$recorded}{qw(open dir)} = @{$opened}{qw(open dir)};
    fail("$which of $options->{script} left no record of what it loaded "
        . '(did it end by exec or POSIX::_exit?)') if !$recorded->{complete};
    my @last = (grep { /\S/ } split /\n/, $err)[-3 .. -1];
    return ($recorded, "krv-bundle: $which ended with " . describeStatus($status)
        . (@last ? '; the last lines of its standard error:' . join('', map { "\n    $_" } grep { defined } @last) : ''));
}

1;
