/*
 * Fills ServiceSettings from the compile-time build constants, in field order: web host, both
 * probe hosts, key words, extra CA file.
 */
#include "service/service_settings.h"

#include "service/build_settings.h"

namespace quorvane::service {

ServiceSettings build_service_settings() {
  return ServiceSettings{build::kServiceWebHost, build::kDomesticProbeHost, build::kGlobalProbeHost,
                         build::kListKeyWords, build::kExtraCaFile};
}

}  // namespace quorvane::service
