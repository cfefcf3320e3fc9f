#include "hosts/decoyd/base/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

namespace Decoyd {

void MakeThisThreadUrgent() {
  // On Linux a nice value belongs to the thread its id names.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kUrgentNice);
}

}  // namespace Decoyd
