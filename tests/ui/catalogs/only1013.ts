<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name></name>
    <message id="1013">
        <source>_Convert</source>
        <translation>_Los</translation>
    </message>
</context>
</TS>
