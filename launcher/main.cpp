// The Quorbel program. For now it only starts and ends; start-up wiring comes with the core.
int main() { return 0; }
