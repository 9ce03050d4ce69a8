// Placeholder release tool: writes an empty signature file.
#include <cstdio>
#include <string>
int main(int argc, char **argv) {
  if (argc < 2) return 2;
  std::FILE *f = std::fopen((std::string(argv[argc - 1]) + "/krv.sig").c_str(), "wb");
  return f && std::fclose(f) == 0 ? 0 : 2;
}
