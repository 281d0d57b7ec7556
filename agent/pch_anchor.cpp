// Compiles the shared precompiled header of the agent's modules and tests.
