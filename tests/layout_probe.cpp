// Built only by the test layout.ToolsCannotReachIntoTheModule, which passes
// when this fails to compile: the tool's include path holds the public
// include folder and the host runner, not the module's own src/.
#include "kestra.h"

int LayoutProbe() { return 0; }
