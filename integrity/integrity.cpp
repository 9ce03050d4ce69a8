// Placeholder: the signature table and the sweep are empty steps for now.
#include "integrity/integrity.h"
extern "C" {
krvsignode *krvsigtable[kSignatureBuckets];
}
int asctohex(char, char) { return 0; }
int initkrvsigtable(const char *) { return 1; }
int krvgetfilesig(const char *, const char *, unsigned char *) { return 1; }
int krvverifysig(const char *, const char *) { return 1; }
int removePlaintextPerl(const char *) { return 0; }
int removePhoneyFiles(const char *, const struct stat *, int, struct FTW *) { return 0; }
