// A plug-in for the agent's tests. A test that finds its mark through the
// loader knows the agent loaded it.
extern "C" int tbxTestPluginMark() { return 4242; }
