// Process entry of the endpoint. Start-up proper lives in the endpoint library.
int main() { return 0; }
