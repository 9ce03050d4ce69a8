# SPDX-License-Identifier: ISC
# The plan: every file the installation gets, with its reason (named, scan,
# run, data) and class (module, xs, data), and what was left to the system.
# makePlan lists its stages in the order they run; the first stage to offer
# a file for a key wins, so what perl itself loaded comes before what the
# scan guessed.
package KRV::Bundle::Plan;

use strict;
use warnings;

use Config;
use Cwd qw(realpath);
use Errno qw(ENOENT);
use Exporter qw(import);
use File::Basename qw(basename dirname);

use KRV::Bundle::Common qw(fail launchTokenModule);
use KRV::Bundle::Files qw(isAbsolute absolute relativeTo safeRelative within keyIn coreFolders
    moduleKey filesBelow);
use KRV::Bundle::Scan qw(staticScan autoCode autoFiles);

our @EXPORT_OK = qw(makePlan classOf searchFolders placeData);

# The plan from what compiling the program recorded and, with --run, what
# the runs recorded (undef without): files (key => { source, reason, class }),
# system (core module keys), misses (key => the files that named it),
# onlyRun, defined (key => the file that defined it), runEnds, laid (target
# => source of each --data file) and place (the program's path in DIR).
sub makePlan {
    my ($options, $compiled, $ran) = @_;
    my $plan = newPlan($options, $compiled, $ran);
    my @named = addNamedModules($plan);
    addCompiled($plan, $compiled);
    addScanned($plan, 'scan', $options->{script}, launchTokenModule(), @named, modulesOf($plan));
    addRecordedRuns($plan, $ran) if $ran;
    addAutoFolders($plan);
    addSharedObjects($plan, $compiled, $ran);
    addRunData($plan, $ran) if $ran;
    my $result = finishPlan($plan, $ran);
    @{$result}{qw(laid place)} = placeData($options);
    return $result;
}

sub classOf {
    my ($key) = @_;
    return 'xs' if $key =~ /\.\Q$Config{dlext}\E(?:\.\d+)*\z/;
    return 'module' if $key =~ /\.(?:pm|pl|ph|al|ix|bs)\z/;
    return 'data';
}

# The folders modules are found in: the -I folders, perl's @INC, and the
# folders a program adds itself (use lib), which hold its modules' auto/
# folders too: each is where perl found a module, less the module's key.
sub searchFolders {
    my ($options, @recorded) = @_;
    my @inc = (@{ $options->{include} }, grep { !ref } @INC);
    my %known = map { $_ => 1 } @inc;
    for my $recorded (@recorded) {
        while (my ($key, $path) = each %{ $recorded->{inc} }) {
            next if length($path) <= length($key) + 1 || substr($path, -length($key) - 1) ne "/$key";
            my $folder = substr($path, 0, -length($key) - 1);
            push @inc, $folder if isAbsolute($folder) && !$known{$folder}++;
        }
    }
    return @inc;
}

sub newPlan {
    my ($options, $compiled, $ran) = @_;
    return {
        options => $options,
        inc     => [searchFolders($options, grep { defined } $compiled, $ran)],
        core    => [coreFolders()],
        script  => realpath($options->{script}),
        files   => {},
        system  => {},    # core module keys left to the system
        misses  => {},
        defined => {},
    };
}

# Offers a file for a key; it is taken unless it is no file, the program
# itself, the recorder, what an auto/ folder holds besides code, or (without
# --with-core) a file of perl's core, which the system keeps.
sub addFile {
    my ($plan, $key, $source, $reason) = @_;
    return if !safeRelative($key) || !defined $source || !-f $source;
    return if (realpath($source) // '') eq $plan->{script};
    return if $key eq 'KRVBundleRecorder.pm' || !autoCode($key);
    if (!$plan->{options}{withCore} && within($source, @{ $plan->{core} })) {
        $plan->{system}{$key} = 1 if classOf($key) eq 'module';
        return;
    }
    $plan->{files}{$key} //= { source => $source, reason => $reason, class => classOf($key) };
}

sub modulesOf {
    my ($plan) = @_;
    my $files = $plan->{files};
    return map { $files->{$_}{source} } grep { $files->{$_}{class} eq 'module' } sort keys %$files;
}

# Named modules first: their absence is the user's error to hear about.
# Returns the files found for them.
sub addNamedModules {
    my ($plan) = @_;
    my @named;
    for my $name (@{ $plan->{options}{module} }) {
        my $key = moduleKey($name);
        my ($found) = grep { -f "$_/$key" } @{ $plan->{inc} };
        fail("$name is found nowhere (named with --module): not in the -I folders nor in perl's \@INC")
            if !defined $found;
        addFile($plan, $key, "$found/$key", 'named');
        push @named, "$found/$key";
    }
    return @named;
}

# %INC may name for a key a file that is not the key's own: Exception::Class
# sets $INC{"X/Y.pm"} = __FILE__ for each class it makes. Such a key comes
# from where perl's search finds it; one with no file of its own is left
# out (undef), as the file that defines it is bundled anyway.
sub ownFile {
    my ($plan, $key, $path) = @_;
    return $path if $path eq $key
        || (length($path) > length($key) + 1 && substr($path, -length($key) - 1) eq "/$key");
    my ($folder) = grep { -f "$_/$key" } @{ $plan->{inc} };
    return "$folder/$key" if defined $folder;
    $plan->{defined}{$key} //= $path;
    return undef;
}

# Called for one value: a key with no file of its own offers none, rather
# than shifting the reason into the source's place.
sub addRecorded {
    my ($plan, $recorded, $reason) = @_;
    for my $key (sort keys %{ $recorded->{inc} }) {
        my $source = ownFile($plan, $key, $recorded->{inc}{$key});
        addFile($plan, $key, $source, $reason);
    }
}

sub addCompiled {
    my ($plan, $compiled) = @_;
    addRecorded($plan, $compiled, 'scan');
}

sub addScanned {
    my ($plan, $reason, @files) = @_;
    my $scanned = staticScan($plan->{options}, \@files, $plan->{misses});
    for my $key (sort keys %$scanned) {
        my $entry = $scanned->{$key};
        next if !defined $entry->{file} || $key eq 'KRV/LaunchToken.pm';
        addFile($plan, $key, $entry->{file}, $reason);
    }
}

# What the runs loaded, and what the scan finds in the modules only they did.
sub addRecordedRuns {
    my ($plan, $ran) = @_;
    my %before = %{ $plan->{files} };
    addRecorded($plan, $ran, 'run');
    my $files = $plan->{files};
    my @new = map { $files->{$_}{source} }
        grep { !$before{$_} && $files->{$_}{class} eq 'module' } sort keys %$files;
    addScanned($plan, 'run', @new) if @new;
}

# Each module's auto/ folder, from wherever it came.
sub addAutoFolders {
    my ($plan) = @_;
    my $files = $plan->{files};
    for my $key (sort grep { $files->{$_}{class} eq 'module' && /\.pm\z/ } keys %$files) {
        my %auto = autoFiles($key, @{ $plan->{inc} });
        addFile($plan, $_, $auto{$_}, $files->{$key}{reason}) for sort keys %auto;
    }
}

sub addSharedObjects {
    my ($plan, $compiled, $ran) = @_;
    for my $recorded (grep { defined } $compiled, $ran) {
        for my $object (@{ $recorded->{so} }) {
            my $key = keyIn($object, @{ $plan->{inc} }) // next;
            addFile($plan, $key, $object, defined $ran && $recorded == $ran ? 'run' : 'scan');
        }
    }
}

# Data files a module read beside itself during the recorded runs, and
# every file below a folder beside a module that they listed.
sub addRunData {
    my ($plan, $ran) = @_;
    my ($files, @inc) = ($plan->{files}, @{ $plan->{inc} });
    my @folders = map { my $k = $_; $k =~ s/\.p[mh]\z//; ($k, (dirname($k) ne '.' ? dirname($k) : ())) }
        grep { $files->{$_}{class} eq 'module' } keys %$files;
    my $beside = sub { my ($key) = @_; grep { index($key, "$_/") == 0 } @folders };
    for my $opened (@{ $ran->{open} }) {
        next if !-f $opened;
        my $key = keyIn($opened, @inc) // next;
        next if exists $files->{$key} || classOf($key) ne 'data' || !$beside->($key);
        addFile($plan, $key, $opened, 'run');
    }
    my %listed;
    for my $folder (grep { !$listed{$_}++ } @{ $ran->{dir} }) {
        my $key = keyIn($folder, @inc) // next;
        next if !$beside->($key);
        my %below = filesBelow($folder, $key);
        addFile($plan, $_, $below{$_}, 'run') for sort grep { !exists $files->{$_} } keys %below;
    }
}

# A miss or a defined key that the plan or the system has after all is none.
sub finishPlan {
    my ($plan, $ran) = @_;
    my ($files, $system, $misses, $defined) = @{$plan}{qw(files system misses defined)};
    delete $misses->{$_} for grep { exists $files->{$_} || exists $system->{$_} } keys %$misses;
    # Only what the run found, and that neither the scan nor a name did.
    my %onlyRun = map { $_ => 1 } grep { $files->{$_}{reason} eq 'run' } keys %$files;
    delete $defined->{$_} for grep { exists $files->{$_} || exists $system->{$_} } keys %$defined;
    return { files => $files, system => $system, misses => $misses, onlyRun => \%onlyRun,
             defined => $defined, runEnds => $ran && $ran->{ends} };
}

# DIR's folders that krv-sign signs and the launcher checks: what the
# program finds anywhere else, Perl code included, would go unchecked.
sub inSignedTrees { return $_[0] =~ m{\A(?:bin|lib64)/} }

# Each --data PATH laid into DIR where the program looks for it relative to
# its own real folder, and where the program goes for that: bin/NAME, or,
# when a PATH lies above the program's folder (lintian's ../lib, ../data),
# one folder deeper in bin/ for each level, named as in its real layout, so
# that what it finds there, Perl code included, stays in the signed trees.
# Returns target => source for every file, and the program's place.
sub placeData {
    my ($options) = @_;
    my $programFolder = dirname(realpath($options->{script}) // absolute($options->{script}));
    my @folders = grep { length } split m{/}, $programFolder;
    my (%relative, $depth);
    $depth = 0;
    for my $path (@{ $options->{data} }) {
        my $real = realpath($path);
        fail("--data $path: " . do { local $! = ENOENT; "$!" }) if !defined $real || !-e $real;
        my $relative = relativeTo($programFolder, $real);
        my ($up) = $relative =~ m{\A((?:\.\./|\.\.\z)*)};
        my $levels = () = $up =~ /\.\./g;
        # Above every folder the program's own path has in common with it.
        fail("--data $path: the program looks for it outside the folders it shares with the program")
            if $levels >= @folders;
        $relative{$path} = [$real, $relative];
        $depth = $levels if $levels > $depth;
    }
    my $place = join '/', 'bin', @folders[@folders - $depth .. $#folders], basename($options->{script});
    my %laid;
    for my $path (@{ $options->{data} }) {
        my ($real, $relative) = @{ $relative{$path} };
        my @parts;
        for my $part (split m{/}, dirname($place) . "/$relative") {
            if ($part eq '..') { pop @parts }
            elsif ($part ne '' && $part ne '.') { push @parts, $part }
        }
        my $target = join '/', @parts;
        fail("--data $path: the program looks for it outside DIR") if !safeRelative($target) || !inSignedTrees($target);
        my %files = -d $real ? filesBelow($real, $target) : ($target => $real);
        $laid{$_} //= $files{$_} for keys %files;
    }
    return (\%laid, $place);
}

1;
