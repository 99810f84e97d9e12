// Entry of the backend service.
int main() { return 0; }
