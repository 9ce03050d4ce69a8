// Placeholder: the launch token is an empty step for now.
#include "token/token.h"
void makeLaunchToken(const char *, int *startTime, char *launchToken) {
  *startTime = 0;
  launchToken[0] = '\0';
}
