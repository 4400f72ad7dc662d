// klor-update: brings a local copy of the KLOR collection from one release to
// the next by carrying out an update script. Started from inside the
// collection's update directory; never returns: every way out is exit().

#include "driver/ScriptLoop.h"
#include "driver/Startup.h"

int main(int argc, char* argv[])
{
    RunState state;
    startUp(state, argc, argv);
    runScript(state);
}
