// Entry point; the program's main flow lands with the console program.
int main() { return 0; }
