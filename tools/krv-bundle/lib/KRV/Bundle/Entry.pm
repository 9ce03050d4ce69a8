# SPDX-License-Identifier: ISC
# The entry, bin/KRV.pm: the template's header (it checks the launch token
# and prepares what the program sees), then the program's own bytes, so that
# perl compiles them as its main program.
package KRV::Bundle::Entry;

use strict;
use warnings;

use Errno qw(ENOENT);
use Exporter qw(import);
use File::Basename qw(basename);

use KRV::Bundle::Common qw(fail payloadPath slurp version);
use KRV::Bundle::Files qw(safeRelative);

our @EXPORT_OK = qw(readProgram shebangSwitches perlString entryScript);

# The program's bytes and its file name, which the installation must be
# able to hold beside the entry.
sub readProgram {
    my ($script) = @_;
    if (!-e $script) { fail("$script: " . do { local $! = ENOENT; "$!" }) }
    fail("$script: not a regular file") if !-f $script;
    my $bytes = slurp($script) // fail("cannot read $script: $!");
    my $name = basename($script);
    fail("$script: the program cannot be named KRV.pm, the entry's name") if $name eq 'KRV.pm';
    fail("$script: its name holds characters a file name in the installation cannot")
        if !safeRelative($name);
    return ($bytes, $name);
}

# The switches on the program's #! line, as perl would read them there, so
# that the entry carries them; the ones the entry cannot carry stop the bundle.
sub shebangSwitches {
    my ($script, $bytes) = @_;
    my ($line) = $bytes =~ /\A(?:\xef\xbb\xbf)?([^\n]*)/;
    return '' if $line !~ /\A#!.*?perl\S*((?:[ \t]+-\S*)*)/;
    my @clusters = grep { length } split /[ \t]+/, $1;
    my @kept;
    for my $cluster (@clusters) {
        next if $cluster eq '-' || $cluster eq '--';
        (my $rest = $cluster) =~ s/\A-//;
        while (length $rest) {
            if ($rest =~ s/\A([wWXTtU])//) { next }
            if ($rest =~ s/\A([l0])(?:0x[0-9a-fA-F]+|[0-7]{0,4})//) { next }
            my ($switch) = $rest =~ /\A(.)/;
            fail("$script: the switch -$switch on its #! line cannot be carried into the entry"
                . ($switch eq 'I' ? ' (give the folder with -I instead)' : ''));
        }
        push @kept, $cluster;
    }
    return @kept ? ' ' . join(' ', @kept) : '';
}

sub perlString {
    my ($text) = @_;
    $text =~ s/([\\'])/\\$1/g;
    return "'$text'";
}

# The entry: the template's header, then the program's bytes after a #line
# that names the program's file in DIR, so that messages, caller and
# __FILE__ name it as perl would. A byte order mark and the ! of a #! line
# come off (perl would read a #! there again), and the header gives them
# back to DATA.
sub entryScript {
    my ($name, $place, $switches, $bytes, $program) = @_;
    fail("$program: its path holds a character a #line cannot name") if $program =~ /["\n]/;
    fail("$name: a UTF-16 or UTF-32 program cannot be carried into the entry")
        if $bytes =~ /\A(?:\xfe\xff|\xff\xfe|\x00\x00\xfe\xff)/;
    my $template = payloadPath('entry');
    my $text = slurp($template) // fail("cannot read $template: $!; reinstall krv-bundle");
    $text =~ s/^# SPDX-License-Identifier:[^\n]*\n//m;
    my $prefix = $bytes =~ s/\A\xef\xbb\xbf// ? "\xef\xbb\xbf" : '';
    my $bang = $bytes =~ s/\A(\s*:?)#!/$1# / ? length($prefix) + length($1) + 1 : -1;
    # The template holds no #! line of its own, so that it is no script where
    # it is installed.
    my %values = (BANGLINE => "#!/usr/bin/perl$switches", VERSION => version(), NAME => $name,
        QUOTEDNAME => perlString($name), QUOTEDPLACE => perlString($place), PREFIX => $prefix eq '' ? "''" : '"\\xef\\xbb\\xbf"', BANG => $bang);
    $text =~ s/\{\{([A-Z]+)\}\}/$values{$1} \/\/ fail("$template: no value for {{$1}}")/ge;
    $text .= "\n" if $text !~ /\n\z/;
    return $text . qq{# line 1 "$program"\n} . $bytes;
}

1;
