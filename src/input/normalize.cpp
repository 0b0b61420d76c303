#include "input/normalize.h"
namespace tolvaren::input {
NormalizedInput normalize_input(std::string_view) { return {}; }
std::string normalized_input_json(NormalizedInput const&) { return "{\"itemIds\":[],\"rejected\":[],\"duplicateCount\":0}"; }
}
