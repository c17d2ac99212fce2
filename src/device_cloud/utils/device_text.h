// Checks on identity texts before they reach file names, topics or the device file.
#ifndef DEVICE_CLOUD_UTILS_DEVICE_TEXT_H_
#define DEVICE_CLOUD_UTILS_DEVICE_TEXT_H_

namespace device_text {

// False when text holds '/', "..", '+', '#' or a control character.
bool safe_id(const char *text);

// True when text may stand between the quotes of a JSON string as it is:
// no raw quote or control character, and only complete escapes.
bool json_string_body(const char *text);

}  // namespace device_text

#endif  // DEVICE_CLOUD_UTILS_DEVICE_TEXT_H_
