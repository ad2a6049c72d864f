/*
 * Parser: a single-pass, in-place XML parser for the one-line messages of the agent.
 *
 * It reads a writable, NUL-terminated text and reports each start tag with its attributes,
 * each end tag, each run of character data and the first error to an XMLHandler. It knows
 * elements, double-quoted attributes, self-closing tags, comments (<!-- -->), declarations
 * (<? ?>), the five predefined entities and numeric character references. It does not know
 * namespaces, CDATA sections, DOCTYPE or single-quoted attributes, and checks nothing beyond the
 * syntax of tags and attributes and the nesting of elements. Only the space character counts
 * as white space inside a tag. Text after the last tag is not reported.
 *
 * Buffer ownership: the caller owns the text. The parser never copies it: it writes a NUL after
 * every name, value and run of character data and shortens runs where it replaces entities.
 * Every pointer given to the handler points into the text and stays valid only as long as the
 * text does; the attribute map handed to startElement is valid only during that call.
 *
 * A parser, its handler and its text belong to one thread for the duration of parse(). The
 * parser does no tracing.
 */
#ifndef CPCI_PARSER_H_
#define CPCI_PARSER_H_

#include "HashMap.h"
#include "List.h"

class XMLHandler;

class Parser {
  public:
    // `handler` is not owned and may be null: the parse then reports nothing but still stops
    // at the first error.
    explicit Parser(XMLHandler* handler);
    ~Parser();

    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // Makes `handler` (not owned, may be null) receive the events of the following parses, so
    // that one parser can serve message after message.
    void setHandler(XMLHandler* handler);

    // Parses the whole NUL-terminated `text`, writing into it. Returns true when the end was
    // reached without error, false after the first error, which has been reported once through
    // the handler's fatalError(const char*). A null `text` returns false and reports nothing.
    // The parser may be used again afterwards.
    // Out of memory: an attribute or an open element that cannot be stored is lost and the
    // parse goes on, so the handler still sees every element; it then ends with false after
    // reporting "Out of memory: attributes or open elements lost", unless an error (possibly
    // one that the lost element caused, such as an unbalanced end tag) was reported first.
    bool parse(char* text);

  private:
    // Pushes the open element `name`; one that cannot be stored sets memoryLost.
    void push(const char* name);
    // An end tag named `name` (after its /): pops and compares the innermost open element.
    // False after reporting an error.
    bool endTag(const char* name);
    // Reads the attributes of start tag `name` from *cursor up to and including its > or />,
    // then reports the tag. Leaves the map filled and *cursor behind the tag. False after
    // reporting an error.
    bool readAttributes(const char* name, char** cursor);
    // Empties the attribute map after a start tag: a tag that put one or two attributes has
    // them removed (their names hashed when they were put), a tag with more has the map cleared
    // (a walk over the buckets up to the last entry, eight empty ones at a time), whichever
    // costs less.
    void forgetAttributes();

    XMLHandler* handler;  // receives the events; may be null
    List elementStack;    // names of the open elements (pointers into the text), innermost last
    HashMap attributes;   // attributes of the start tag being read; empty between tags, of
                          // the default size at the start of every parse
    const char* firstPut = nullptr;   // name of the first attribute put by the tag being read
    int firstHash = 0;                // its hash_function value
    const char* secondPut = nullptr;  // name of the second attribute put by that tag
    int secondHash = 0;               // its hash_function value
    int putCount = 0;                 // attributes put by the tag being read, repeats included
    bool memoryLost = false;          // this parse lost an attribute or an open element
};

// Replaces every character reference in the NUL-terminated `text` in place: &lt; &gt; &amp;
// &quot; &apos;, &#<decimal>; and &#x<hex>; (the low 8 bits of the number, one byte). A
// replaced byte is never examined again, and an & with no later ; stays as it is. Returns true
// on success; false after reporting the first bad reference to `handler` (when not null), with
// the text already partly changed. A null `text` returns true.
bool replaceEntities(XMLHandler* handler, char* text);

#endif  // CPCI_PARSER_H_
