#include "upload/upload_metrics.hpp"

namespace velto {

UploadMetrics& UploadCounters() {
  static UploadMetrics metrics;
  return metrics;
}

}  // namespace velto
