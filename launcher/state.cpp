// The process-wide state of the start-up sequence; everything starts zero.
#include "launcher/launcher.h"

extern "C" {
int debugEnabled = 0;
int isremote = 0;
int nofaildeps = 0;
char *startUpUserName = nullptr;
char *myResolvedPath = nullptr;
int rungui = 0;
}
