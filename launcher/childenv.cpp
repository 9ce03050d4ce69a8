// Placeholder: the child environment is an empty step for now.
#include "launcher/launcher.h"
char **buildChildEnvironment() { return nullptr; }
