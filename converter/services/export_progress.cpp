#include "converter/services/export_settings.h"

ExportProgressRecord& GetExportProgress() {
    // Never destroyed: an asynchronous export may still write it while the process ends.
    static ExportProgressRecord* const record = new ExportProgressRecord();
    return *record;
}
