// The launcher's entry function under another name, so that the flow runner
// can prepare the process and then run exactly what the executable runs.
#define main launcherMain
#include "main.cpp"
