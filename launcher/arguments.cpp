// Placeholder: the argument list is an empty step for now.
#include "launcher/launcher.h"
void argfilter(char *, char *target) { target[0] = '\0'; }
char **buildApplicationArguments(int, char **, const char *, const char *, int, const char *,
                                 int *myargc) {
  *myargc = 0;
  return nullptr;
}
