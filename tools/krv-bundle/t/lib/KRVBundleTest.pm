# SPDX-License-Identifier: ISC
# What krv-bundle's unit tests share: load this before any KRV::Bundle module,
# so that their exit ends a test's call instead of the test (the status and
# what went to standard error are handed back), and run perl on a fixture.
package KRVBundleTest;

use strict;
use warnings;

use Exporter qw(import);
use File::Temp qw(tempdir);
use POSIX ();

our @EXPORT = qw(failureOf perl runPerl writeTree);

BEGIN {
    *CORE::GLOBAL::exit = sub (;$) { die bless { status => $_[0] // 0 }, 'KRVBundleTest::Exit' };
}

# The status and standard error of a call that ends krv-bundle, or undef
# when it returns.
sub failureOf {
    my ($code) = @_;
    my $err = '';
    {
        open(local *STDERR, '>', \$err) or die "cannot capture standard error: $!";
        my $ok = eval { $code->(); 1 };
        if (!$ok) {
            die $@ if ref $@ ne 'KRVBundleTest::Exit';
            return ($@->{status}, $err);
        }
    }
    return;
}

sub perl { return $ENV{KRV_PERL} // $^X }

# Runs perl with the arguments, in folder, with more environment; returns
# the wait status, standard output and standard error.
sub runPerl {
    my ($folder, $environment, @arguments) = @_;
    my $scratch = tempdir(CLEANUP => 1);
    my $pid = fork // die "fork: $!";
    if ($pid == 0) {
        $ENV{$_} = $environment->{$_} for keys %$environment;
        chdir($folder) && open(STDIN, '<', '/dev/null') && open(STDOUT, '>', "$scratch/out")
            && open(STDERR, '>', "$scratch/err") or POSIX::_exit(126);
        { no warnings 'exec'; exec { perl() } perl(), @arguments }
        POSIX::_exit(127);
    }
    waitpid($pid, 0);
    my $status = $?;
    my %read = map {
        open(my $in, '<:raw', "$scratch/$_") or die "$_: $!";
        local $/;
        ($_ => scalar(<$in>) // '')
    } qw(out err);
    return ($status, $read{out}, $read{err});
}

# Writes path => bytes below folder, making folders as needed; returns folder.
sub writeTree {
    my ($folder, %files) = @_;
    for my $path (sort keys %files) {
        my $full = "$folder/$path";
        (my $parent = $full) =~ s{/[^/]+\z}{};
        system('mkdir', '-p', $parent) == 0 or die "mkdir -p $parent";
        open(my $out, '>:raw', $full) or die "$full: $!";
        print {$out} $files{$path};
        close $out or die "$full: $!";
    }
    return $folder;
}

1;
