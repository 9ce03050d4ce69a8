# SPDX-License-Identifier: ISC
# Stands in for the runtime's own token check, which the entry prefers to
# KRV::LaunchToken: a token that only a readable signature file gives, made
# of the start time.
package FakeRuntime;

sub KRV::Runtime::launchToken {
    my ($startTime, $signatureFile) = @_;
    open(my $in, '<', $signatureFile) or return undef;
    return sprintf('%08x', $startTime) x 8;
}

sub KRV::Runtime::tokensEqual { return $_[0] eq $_[1] }

1;
