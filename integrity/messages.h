// SPDX-License-Identifier: ISC
// What the integrity checks print and write to the status file, byte for
// byte: the product prints these and the tests build their expectations from
// them. Each text holds exactly what reaches its stream, the line feed
// included; a text with values is a printf format. Some texts are odd, and
// callers and logs match them as they stand: a comment says so beside each.
// Each refusal's record (kRefusal..., carried out by exitRefused) follows
// its texts, with the words its log record gives.
#pragma once

#include "common/common.h"

// The signature table.
// Two spaces before "unable", unlike the printed line, as matched.
inline constexpr char kStatusSignatureFileUnopenable[] =
    "wrapper:Error initstable -  unable to open krv signature file.\n";
// Argument: the signature file's path. The second line begins with a blank.
inline constexpr char kSignatureFileUnopenable[] =
    "KRV Error: wrapper - initstable - unable to open krv signature file:%s\n please reinstall "
    "krv. Exiting.\n";
inline constexpr Refusal kRefusalSignatureFileUnopenable{
    .message = kSignatureFileUnopenable,
    .status = kStatusSignatureFileUnopenable,
    .reason = "wrapper - initstable - unable to open krv signature file:%s",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusSignatureFileShortRead[] =
    "wrapper:Error initstable - short read on krv.sig file.\n";
inline constexpr char kSignatureFileShortRead[] =
    "KRV Error: wrapper - initstable - short read on krv.sig file. Please reinstall KRV. "
    "Exiting.\n";
inline constexpr Refusal kRefusalSignatureFileShortRead{
    .message = kSignatureFileShortRead,
    .status = kStatusSignatureFileShortRead,
    .reason = "wrapper - initstable - short read on krv.sig file.",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusSignatureTableOutOfMemory[] =
    "wrapper:Error initstable - malloc failed krvsigs.\n";
inline constexpr char kSignatureTableOutOfMemory[] =
    "KRV Error: wrapper - initstable - malloc failed krvsigs. Exiting.\n";
inline constexpr Refusal kRefusalSignatureTableOutOfMemory{
    .message = kSignatureTableOutOfMemory,
    .status = kStatusSignatureTableOutOfMemory,
    .reason = "wrapper - initstable - malloc failed krvsigs.",
    .order = RefusalOrder::statusFirst};

// The release signature beside the signature file. Argument: its path; then
// the system's text, what is wrong, the key id or the signature file's path.
inline constexpr char kStatusReleaseSignatureUnreadable[] =
    "wrapper:Error initstable - unable to read release signature.\n";
inline constexpr char kReleaseSignatureUnreadable[] =
    "KRV Error: wrapper - initstable - unable to read release signature %s: %s. Please reinstall "
    "KRV. Exiting.\n";
inline constexpr Refusal kRefusalReleaseSignatureUnreadable{
    .message = kReleaseSignatureUnreadable,
    .status = kStatusReleaseSignatureUnreadable,
    .reason = "wrapper - initstable - unable to read release signature %s: %s.",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusReleaseSignatureMalformed[] =
    "wrapper:Error initstable - malformed release signature.\n";
inline constexpr char kReleaseSignatureMalformed[] =
    "KRV Error: wrapper - initstable - malformed release signature %s: %s. Please reinstall KRV. "
    "Exiting.\n";
inline constexpr Refusal kRefusalReleaseSignatureMalformed{
    .message = kReleaseSignatureMalformed,
    .status = kStatusReleaseSignatureMalformed,
    .reason = "wrapper - initstable - malformed release signature %s: %s.",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusReleaseKeyUnknown[] =
    "wrapper:Error initstable - release signature by an unknown key.\n";
inline constexpr char kReleaseKeyUnknown[] =
    "KRV Error: wrapper - initstable - release signature %s is by key %s, not a release key of "
    "this launcher. Please reinstall KRV. Exiting.\n";
inline constexpr Refusal kRefusalReleaseKeyUnknown{
    .message = kReleaseKeyUnknown,
    .status = kStatusReleaseKeyUnknown,
    .reason =
        "wrapper - initstable - release signature %s is by key %s, not a release key of this "
        "launcher.",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusReleaseContentChanged[] =
    "wrapper:Error initstable - release signature does not match krv.sig.\n";
inline constexpr char kReleaseContentChanged[] =
    "KRV Error: wrapper - initstable - release signature %s does not match %s. Please reinstall "
    "KRV. Exiting.\n";
inline constexpr Refusal kRefusalReleaseContentChanged{
    .message = kReleaseContentChanged,
    .status = kStatusReleaseContentChanged,
    .reason = "wrapper - initstable - release signature %s does not match %s.",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusReleaseCommentChanged[] =
    "wrapper:Error initstable - release signature trusted comment altered.\n";
inline constexpr char kReleaseCommentChanged[] =
    "KRV Error: wrapper - initstable - release signature %s: its trusted comment is not the one "
    "signed. Please reinstall KRV. Exiting.\n";
inline constexpr Refusal kRefusalReleaseCommentChanged{
    .message = kReleaseCommentChanged,
    .status = kStatusReleaseCommentChanged,
    .reason =
        "wrapper - initstable - release signature %s: its trusted comment is not the one signed.",
    .order = RefusalOrder::statusFirst};
// What is wrong with a malformed release signature or public key file; the
// size is kReleaseSignatureMaxSize's.
inline constexpr char kReleaseTooLarge[] = "larger than 16384 bytes";
inline constexpr char kReleaseNoUntrustedComment[] = "no \"untrusted comment: \" line";
inline constexpr char kReleaseBadSignatureLine[] = "its signature line is not a minisign signature";
inline constexpr char kReleaseUnknownAlgorithm[] = "unknown signature algorithm";
inline constexpr char kReleaseNoTrustedComment[] = "no \"trusted comment: \" line";
inline constexpr char kReleaseBadGlobalSignature[] =
    "its last line is not a minisign global signature";
inline constexpr char kReleaseKeyNoComment[] = "a key without its \"untrusted comment:\" line";
inline constexpr char kReleaseKeyBadLine[] = "a key line that is not a minisign Ed25519 public key";
inline constexpr char kReleaseKeyNone[] = "no key in it";

// File signatures.
// Arguments: the path, strerror.
inline constexpr char kFileUnopenable[] =
    "KRV Error: wrapper-getfsig - error opening file %s Error:%s ! Please reinstall KRV. "
    "Exiting.\n";
inline constexpr Refusal kRefusalFileUnopenable{
    .message = kFileUnopenable, .reason = "wrapper-getfsig - error opening file %s Error:%s !"};
inline constexpr char kStatusSigningOutOfMemory[] =
    "wrapper:Error getfsig - error allocating memory.\n";
inline constexpr char kSigningOutOfMemory[] =
    "KRV Error: wrapper-getfsig - error allocating memory please reinstall KRV. Exiting.\n";
inline constexpr Refusal kRefusalSigningOutOfMemory{
    .message = kSigningOutOfMemory,
    .status = kStatusSigningOutOfMemory,
    .reason = "wrapper-getfsig - error allocating memory",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusHashUnregistered[] =
    "wrapper:Error getfsig - error registering SHA3.\n";
inline constexpr char kHashUnregistered[] =
    "KRV Error: wrapper - getfsig - Error registering SHA3 Please reinstall KRV. Exiting.\n";
inline constexpr Refusal kRefusalHashUnregistered{
    .message = kHashUnregistered,
    .status = kStatusHashUnregistered,
    .reason = "wrapper - getfsig - Error registering SHA3",
    .order = RefusalOrder::statusFirst};
// "n" where the line feed would be: the message ends without one, as matched.
inline constexpr char kStatusHashNameUnknown[] = "wrapper:Error getfsig - Invalid hash name.n";
// Two lines; the blank before the last line feed is part of the line.
inline constexpr char kHashNameUnknown[] =
    "KRV Error: wrapper - getfsig - Invalid hash name.\nPlease reinstall KRV. Exiting \n";
inline constexpr Refusal kRefusalHashNameUnknown{.message = kHashNameUnknown,
                                                 .status = kStatusHashNameUnknown,
                                                 .reason = "wrapper - getfsig - Invalid hash name.",
                                                 .order = RefusalOrder::statusFirst};
// Argument: the hash library's error text, here and in the two below. The
// blank before the last line feed is part of the line.
inline constexpr char kHmacSetup[] =
    "KRV Error: wrapper - getfsig - Error setting up hmac: %s\n Please reinstall KRV. "
    "Exiting. \n";
inline constexpr Refusal kRefusalHmacSetup{
    .message = kHmacSetup, .reason = "wrapper - getfsig - Error setting up hmac: %s"};
// A blank after "wrapper:", unlike its neighbours, as matched.
inline constexpr char kStatusHmacProcess[] =
    "wrapper: Error getfsig - error processing hmac_process.\n";
// The blank before the line feed is part of the line.
inline constexpr char kHmacProcess[] =
    "KRV Error: wrapper - getfsig - error processing hmac_process: %s Please reinstall KRV. "
    "Exiting. \n";
inline constexpr Refusal kRefusalHmacProcess{
    .message = kHmacProcess,
    .status = kStatusHmacProcess,
    .reason = "wrapper - getfsig - error processing hmac_process: %s",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusHmacDone[] = "wrapper:Error getfsig - error hmac_done.\n";
inline constexpr char kHmacDone[] =
    "KRV Error: wrapper-getfsig - Error finishing hmac: %s\n Please reinstall KRV. "
    "Exiting.\n";
inline constexpr Refusal kRefusalHmacDone{.message = kHmacDone,
                                          .status = kStatusHmacDone,
                                          .reason = "wrapper-getfsig - Error finishing hmac: %s",
                                          .order = RefusalOrder::statusFirst};

// A signature missing from the table: one line of the message, the first
// bytes of the signature and the end. The reason ends before the bytes
// ("%.0s" takes them and shows nothing).
inline constexpr char kStatusSignatureIndexMissing[] =
    "wrapper:Error versig - signature index not in table.\n";
// Arguments: the signature's first byte, the path, the signature's start in
// hex. "versig", the unclosed "(" and the doubled blanks as matched.
inline constexpr char kSignatureIndexMissing[] =
    "KRV Error: wrapper - versig signature index(  %02x not found in table for %s  hash.%s. . . "
    "-- Please reinstall krv -- Exiting.\n";
inline constexpr Refusal kRefusalSignatureIndexMissing{
    .message = kSignatureIndexMissing,
    .status = kStatusSignatureIndexMissing,
    .reason = "wrapper - versig signature index(  %02x not found in table for %s  hash.%.0s",
    .order = RefusalOrder::statusFirst};
// "versig:" twice, as matched.
inline constexpr char kStatusSignatureNotListed[] =
    "wrapper:Error versig: versig: signature not in table.\n";
// Arguments: the path, the signature's start in hex. "versig" and the
// doubled blank as matched.
inline constexpr char kSignatureNotListed[] =
    "KRV Error: wrapper - versig: signature not found in table for %s  hash.%s. . . -- Please "
    "reinstall krv -- Exiting.\n";
inline constexpr Refusal kRefusalSignatureNotListed{
    .message = kSignatureNotListed,
    .status = kStatusSignatureNotListed,
    .reason = "wrapper - versig: signature not found in table for %s  hash.%.0s",
    .order = RefusalOrder::statusFirst};
// One byte of the signature's start, for each shown byte.
inline constexpr char kSignatureShownByte[] = "%02x";

// The installation sweep.
// A status message worded like a printed error, as matched.
inline constexpr char kStatusPerlSourceUnopenable[] =
    "KRV Error: wrapper - removePhoneyFiles (pm) could not open file.\n";
// Arguments: the path; the system error's trace line at debug level 1 or 2,
// else "", which the reason leaves out. The second line begins with a blank.
inline constexpr char kPerlSourceUnopenable[] =
    "KRV Error - wrapper: removePhoneyFiles (pm) could not open %s\n Exiting.\n%s";
inline constexpr Refusal kRefusalPerlSourceUnopenable{
    .message = kPerlSourceUnopenable,
    .status = kStatusPerlSourceUnopenable,
    .reason = "wrapper: removePhoneyFiles (pm) could not open %s%.0s",
    .order = RefusalOrder::statusFirst};
// Nothing is printed: the marker buffer of a Perl source could not be had.
inline constexpr Refusal kRefusalPerlBufferUnavailable{
    .reason = "out of memory for a Perl source's marker"};
// Arguments: errno, strerror.
inline constexpr char kTraceSystemError[] = "!wrapper: System Error: %d (%s).\n";
// What perror is given: it adds ": ", the error text and the line feed.
// "ntfw" as matched.
inline constexpr char kWalkFailed[] = "KRV Error - Wrapper : ntfw.";
inline constexpr char kTraceWalkFailedPath[] = "!wrapper: path = %s.\n";
inline constexpr char kStatusWalkFailed[] =
    "wrapper:Error removing pt perl and unknown binaries.\n";
// perror prints the words, and the trace may follow: the record prints
// nothing, and its status message comes last. Arguments: the directory,
// strerror.
inline constexpr Refusal kRefusalWalkFailed{.status = kStatusWalkFailed,
                                            .reason = "Wrapper : ntfw. %s: %s"};
// Two spaces after "remove" and "ntfw", as matched.
inline constexpr char kTraceTreeStart[] =
    "!wrapper: remove  pt perl and unknown binaries - ntfw pathname = %s.\n";
// Arguments: the tree, the seconds its check took.
inline constexpr char kTraceTreeDone[] =
    "!wrapper: removePlaintextPerl path=%s time = %d seconds.\n";

// Verified loading: a file of the installation the application loads while
// it runs. Argument: the file's path.
inline constexpr char kStatusLoadNotListed[] = "wrapper:Error loadsig - signature not in table.\n";
inline constexpr char kLoadNotListed[] =
    "KRV Error: wrapper - loadsig: %s is not signed by this installation (signature not found in "
    "table). Please reinstall KRV. Exiting.\n";
inline constexpr Refusal kRefusalLoadNotListed{
    .message = kLoadNotListed,
    .status = kStatusLoadNotListed,
    .reason =
        "wrapper - loadsig: %s is not signed by this installation (signature not found in table).",
    .order = RefusalOrder::statusFirst};
inline constexpr char kStatusLoadUnreadable[] = "wrapper:Error loadsig - file unreadable.\n";
inline constexpr char kLoadUnreadable[] =
    "KRV Error: wrapper - loadsig: %s cannot be read. Please reinstall KRV. Exiting.\n";
inline constexpr Refusal kRefusalLoadUnreadable{.message = kLoadUnreadable,
                                                .status = kStatusLoadUnreadable,
                                                .reason = "wrapper - loadsig: %s cannot be read.",
                                                .order = RefusalOrder::statusFirst};
inline constexpr char kStatusLoadUnsignable[] =
    "wrapper:Error loadsig - error computing signature.\n";
inline constexpr char kLoadUnsignable[] =
    "KRV Error: wrapper - loadsig: %s cannot be checked (no signature). Please reinstall KRV. "
    "Exiting.\n";
inline constexpr Refusal kRefusalLoadUnsignable{
    .message = kLoadUnsignable,
    .status = kStatusLoadUnsignable,
    .reason = "wrapper - loadsig: %s cannot be checked (no signature).",
    .order = RefusalOrder::statusFirst};
