// Placeholder runtime until the embedded interpreter lands.
extern "C" int RunPerl(int, char **, char **) { return 0; }
