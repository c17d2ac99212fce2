/* Compiles the data-template, OTA and JSON-escape headers as C, so a C caller can include them. */
#include "nubra_iot_export_data_template.h"
#include "utils_json_escape.h"
#include "nubra_iot_export_ota.h"
