#include <cstdlib>

#include "common/process_log.h"
#include "config/config.h"

int main() {
  // The settings were read during program initialisation (config/config.cpp).
  ProcessLog("服务尚未组装完成");
  return EXIT_FAILURE;
}
