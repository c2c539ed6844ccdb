// Does nothing, but is linked against every shared library kiv loads: the
// start-up floor those libraries set (the loader maps and relocates them and
// runs their initialisers before main).
int main() { return 0; }
