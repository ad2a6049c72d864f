/*
 * XMLHandler: the events that the XML parser (Parser.h) reports while it reads a text.
 *
 * Lifetime: every pointer handed to an event (names, texts, the attribute map and what it
 * holds) points into the text being parsed or into the parser itself. It is valid only for the
 * duration of the call; a handler that wants to keep something copies it.
 *
 * The event operations do nothing here; a handler derives from this class and overrides what it
 * needs. A derived class that overrides fatalError(const char*) keeps the formatting overloads
 * visible with `using XMLHandler::fatalError;`.
 */
#ifndef CPCI_XMLHANDLER_H_
#define CPCI_XMLHANDLER_H_

class HashMap;

class XMLHandler {
  public:
    XMLHandler() {}
    virtual ~XMLHandler();

    // A start tag. `attributes` maps attribute names to values (both const char*); it may be
    // empty and must not be changed or kept.
    virtual void startElement(const char* name, HashMap* attributes);

    // An end tag, and the end of a self-closing tag right after its startElement.
    virtual void endElement(const char* name);

    // A run of character data between two tags, entities already replaced.
    virtual void characters(const char* text);

    // The first error of a parse; the parse stops after it.
    virtual void fatalError(const char* message);

    // Formats `format` with printf rules (each argument used for one %s) into a heap buffer
    // large enough for the result, passes it to fatalError(const char*) and frees it. A null
    // argument is formatted as an empty text. When the buffer cannot be allocated, the
    // unformatted `format` is passed instead, so the error is still reported.
    void fatalError(const char* format, const char* arg);
    void fatalError(const char* format, const char* arg1, const char* arg2);
};

#endif  // CPCI_XMLHANDLER_H_
