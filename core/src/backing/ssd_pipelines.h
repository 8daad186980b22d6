// The pipelines that SsdBackingStore::new_ssd starts by default: the writer
// task (ssd_writer.h) and the prefetch pipeline (ssd_prefetch.h), both
// spawned on the current runtime.
#pragma once

#include "core/src/backing/ssd_backing_store.h"
#include "core/src/backing/ssd_prefetch.h"

namespace nimbra::core::backing {

SsdPipelines ssd_pipelines(PrefetchPipelineOptions prefetch_options = {});

}  // namespace nimbra::core::backing
