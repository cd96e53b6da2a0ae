#include "internal/shared/log.h"

int main() {
  (void)nimbora::shared::InitLogging();
  NB_LOG("Nimbora Agent starting");
  return 0;
}
