header h (
  title : "x"
)
