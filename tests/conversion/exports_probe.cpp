// A shared library made of the whole conversion library, as the converter extension links
// it, so that its dynamic symbol table can be read.
