// The velkor program: patches bytes inside existing files.
#include "platform.h"
#include "velkor.h"

int main(int argc, char** argv) {
  std::unique_ptr<velkor::Platform> os = velkor::NewSystemPlatform(argc, argv);
  velkor::RunVelkor(*os);
  return 0;
}
