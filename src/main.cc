// Process entry; wired up by the daemon shell.
int main() { return 0; }
