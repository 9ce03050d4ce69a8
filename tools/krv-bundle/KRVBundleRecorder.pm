# SPDX-License-Identifier: ISC
# Loaded first into the program's perl by krv-bundle: records, as
# hexadecimal words, what that perl loaded (%INC and the XS objects) into the
# file KRV_BUNDLE_RECORD names, once compiling ends under perl -c, else when
# the program ends. It uses nothing but the core of perl, no pragma included,
# so that it loads no module itself. What a recorded run opens is noted below
# perl, by the preloaded library.
package KRVBundleRecorder;
my ($record) = ($ENV{KRV_BUNDLE_RECORD} // '') =~ /\A(\/.+)\z/s;
my $wrote;
sub hex_ { unpack 'H*', $_[0] }
sub write_ {
    return if !defined $record;
    my @lines;
    for my $key (keys %INC) {
        my $path = $INC{$key};
        next if ref $path || !defined $path || $key eq 'KRVBundleRecorder.pm';
        push @lines, 'inc ' . hex_($key) . ' ' . hex_($path);
    }
    push @lines, 'so ' . hex_($_) for @DynaLoader::dl_shared_objects;
    CORE::open(my $out, '>>', $record) or return;
    syswrite $out, join('', map { "$_\n" } @lines, 'end');
    close $out;
}
CHECK {
    return if !$^C;
    write_();
    $wrote = 1;
}
END { write_() if !$wrote }
# A thread has its own %INC, and its END blocks are not run: each new thread
# holds an object that writes its record when the thread's perl ends.
our $threadRecord;
sub CLONE { $threadRecord = bless [], 'KRVBundleRecorder::Thread' }
sub KRVBundleRecorder::Thread::DESTROY { write_() }
1;
