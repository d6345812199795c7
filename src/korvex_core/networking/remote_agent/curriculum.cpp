// korvex_core.networking.remote_agent.curriculum: placeholder until the
// module's own sources land.
#include "korvex_native.hpp"

namespace {
PyModuleDef curriculum_module = {
    PyModuleDef_HEAD_INIT, "korvex_core.networking.remote_agent.curriculum", nullptr, 0, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};
}  // namespace

PyMODINIT_FUNC PyInit_curriculum() { return PyModuleDef_Init(&curriculum_module); }
