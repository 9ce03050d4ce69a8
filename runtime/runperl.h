// The entry point of the application runtime library libkrv.so.
#pragma once

extern "C" int RunPerl(int argc, char **argv, char **env);
