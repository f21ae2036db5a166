/* The floor for starting a program: a C program that does nothing. */
int main(void) { return 0; }
