// Entry point of the layer link checks (src/CMakeLists.txt): the program is
// never run, only linked.
int main()
{
    return 0;
}
